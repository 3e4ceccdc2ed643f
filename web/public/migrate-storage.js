// Runs first, before any other script: browser storage written under the former product's prefix
// is copied to the current prefix, unless the new key already holds a value. The old keys stay.
// A storage that throws never stops the start.
(function () {
  var OLD_PREFIX = "bravelin";
  var NEW_PREFIX = "mivora";
  try {
    var storage = window.localStorage;
    var keys = [];
    for (var i = 0; i < storage.length; i++) {
      var key = storage.key(i);
      if (key !== null && key.indexOf(OLD_PREFIX) === 0) keys.push(key);
    }
    for (var j = 0; j < keys.length; j++) {
      try {
        var target = NEW_PREFIX + keys[j].slice(OLD_PREFIX.length);
        if (storage.getItem(target) !== null) continue;
        var value = storage.getItem(keys[j]);
        if (value !== null) storage.setItem(target, value);
      } catch (error) {
        // this key stays where it is
      }
    }
  } catch (error) {
    // no storage: nothing to move
  }
})();
