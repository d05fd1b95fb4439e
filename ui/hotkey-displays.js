// The dashboard's key names, filled in as soon as its markup is there: a
// file of its own, since the pages run no inline script.
HotkeyUtils.refreshAllDisplays();
