// Runs before any style sheet or store exists, so that the first paint already has the right
// colours: reads the startup theme record, sets data-theme on the document element to the
// effective theme and publishes the record as __MIVORA_STARTUP_THEME__.
(function () {
  var LIGHT = ["light-glass", "light-warm"];
  var DARK = ["dark-starry", "dark-mocha"];
  var CATEGORIES = ["light", "dark", "system"];
  var record = { lightTheme: "light-glass", darkTheme: "dark-starry", themeCategory: "dark", systemPrefersDark: false };
  try {
    record.systemPrefersDark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  } catch (error) {
    // no media queries: light system scheme
  }
  try {
    var stored = JSON.parse(window.localStorage.getItem("mivora-startup-theme"));
    if (stored && typeof stored === "object") {
      if (LIGHT.indexOf(stored.lightTheme) >= 0) record.lightTheme = stored.lightTheme;
      if (DARK.indexOf(stored.darkTheme) >= 0) record.darkTheme = stored.darkTheme;
      if (CATEGORIES.indexOf(stored.themeCategory) >= 0) record.themeCategory = stored.themeCategory;
    }
  } catch (error) {
    // a corrupt or unreadable record: the defaults stand
  }
  var dark = record.themeCategory === "dark" || (record.themeCategory === "system" && record.systemPrefersDark);
  try {
    document.documentElement.setAttribute("data-theme", dark ? record.darkTheme : record.lightTheme);
  } catch (error) {
    // nothing to paint on
  }
  window.__MIVORA_STARTUP_THEME__ = record;
})();
