#include "oauth/server.hpp"

namespace korvel::oauth {

// Served at /oauth/google: posts the address's fragment back to the listener and says how it went.
const std::string_view SIGN_IN_PAGE = R"KORVEL(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvel sign-in</title>
<style>
body { font: 16px system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0; padding: 3rem 1rem; }
main { max-width: 38rem; margin: 0 auto; text-align: center; }
</style>
</head>
<body>
<main>
<h1>Korvel sign-in</h1>
<p id="message">Completing sign-in…</p>
</main>
<script>
(function () {
  var message = document.getElementById("message");
  var fragment = window.location.hash.replace(/^#/, "");
  // Take the token out of the address bar and the history before anything else.
  history.replaceState(null, "", window.location.pathname + window.location.search);
  if (fragment === "") {
    message.textContent = "Nothing to do. You can close this tab.";
    return;
  }
  var failed = "Sign-in could not be completed. You can close this tab and return to Korvel.";
  fetch("/oauth/google/token", {
    method: "POST",
    headers: { "Content-Type": "text/plain" },
    body: fragment
  }).then(function (response) {
    if (response.status >= 200 && response.status <= 299) {
      message.textContent = new URLSearchParams(fragment).has("error")
        ? "Google sign-in was not completed. You can close this tab."
        : "Signed in. You can close this tab and return to Korvel.";
    } else {
      message.textContent = failed;
    }
  }, function () {
    message.textContent = failed;
  });
})();
</script>
</body>
</html>
)KORVEL";

}  // namespace korvel::oauth
