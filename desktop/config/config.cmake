# The application context's build-time settings; every value can be set at configure time.
set(KORVEL_PRODUCT_NAME "Korvel" CACHE STRING "Display name")
set(KORVEL_VERSION "0.1.0" CACHE STRING "Version text")
set(KORVEL_RELEASE_DATE "2026-12-17" CACHE STRING "Date of the release of KORVEL_VERSION (the package's metainfo)")
set(KORVEL_IDENTIFIER "dev.korvel.desktop" CACHE STRING "Reverse-DNS identifier; names the data directory")
set(KORVEL_IPC_ORIGIN "http://ipc.localhost" CACHE STRING "The shell's IPC pseudo-origin in the policy")
set(KORVEL_FONT_STYLE_HOST "https://fonts.googleapis.com" CACHE STRING "Web-font stylesheet host")
set(KORVEL_FONT_FILE_HOST "https://fonts.gstatic.com" CACHE STRING "Web-font file host")
set(KORVEL_API_HOST "api.korvel.dev" CACHE STRING "Product API host (https and wss)")
set(KORVEL_ANALYTICS_HOST "insights.korvel.dev" CACHE STRING "Product analytics host (https)")
set(KORVEL_STORAGE_ACCOUNT_DOMAIN "r2.cloudflarestorage.com" CACHE STRING "Object-storage account-endpoint domain")
set(KORVEL_STORAGE_PUBLIC_DOMAIN "r2.dev" CACHE STRING "Object-storage public-bucket domain")
set(KORVEL_FRONTEND_DIR "${CMAKE_CURRENT_LIST_DIR}/../../korvel-main/dist" CACHE PATH
  "Front-end build to embed; when missing, frontend/ is embedded")

get_filename_component(korvel_frontend "${KORVEL_FRONTEND_DIR}" ABSOLUTE)
if(NOT EXISTS "${korvel_frontend}/index.html")
  set(korvel_frontend "${CMAKE_SOURCE_DIR}/frontend")
endif()
set(KORVEL_EMBEDDED_FRONTEND "${korvel_frontend}")

string(CONCAT KORVEL_CSP
  "default-src 'self' ipc: ${KORVEL_IPC_ORIGIN}; "
  "script-src 'self' 'wasm-unsafe-eval' blob:; "
  "worker-src 'self' blob:; "
  "style-src 'self' 'unsafe-inline' ${KORVEL_FONT_STYLE_HOST}; "
  "font-src 'self' data: ${KORVEL_FONT_FILE_HOST}; "
  "img-src 'self' data: blob: https:; "
  "media-src 'self' blob: https:; "
  "frame-src 'self' blob: data:; "
  "connect-src 'self' ipc: ${KORVEL_IPC_ORIGIN} https://${KORVEL_API_HOST} wss://${KORVEL_API_HOST} "
  "https://${KORVEL_ANALYTICS_HOST} https://*.${KORVEL_STORAGE_ACCOUNT_DOMAIN} https://*.${KORVEL_STORAGE_PUBLIC_DOMAIN}; "
  "object-src 'none'; "
  "base-uri 'self'")
configure_file(${CMAKE_CURRENT_LIST_DIR}/app_config.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/app_config.hpp @ONLY)
