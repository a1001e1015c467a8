// Injected into the main frame of every page load of the main window: external https links that
// would open a new window, and window.open() calls for them, go to the system browser instead.
(function () {
  'use strict';
  if (window.__korvelDesktopInit) return;
  window.__korvelDesktopInit = true;
  var bridge = window.__KORVEL__;
  if (!bridge || typeof bridge.invoke !== 'function') return;

  function externalHref(u) {
    var url;
    try {
      url = new URL(u, window.location.href);
    } catch (e) {
      return null;
    }
    if (url.protocol === 'https:' && url.origin !== window.location.origin) return url.href;
    return null;
  }

  function openExternal(href) {
    return bridge.invoke('open_external', { url: href });
  }

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== 'function') return;
    var anchor = target.closest('a[href]');
    if (!anchor || event.defaultPrevented) return;
    var href = externalHref(anchor.href);
    if (href && anchor.getAttribute('target') === '_blank') {
      event.preventDefault();
      openExternal(href).catch(function () {});
    }
  }, true);

  var originalOpen = window.open;
  window.open = function () {
    var first = arguments[0];
    if (first) {
      var href = externalHref(String(first));
      if (href) {
        openExternal(href).catch(function () {});
        return null;
      }
    }
    return originalOpen.apply(window, arguments);
  };
})();
