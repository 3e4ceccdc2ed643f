#pragma once
// The updater's host operations for pages: "plugin:updater|download", "|install" and
// "|download_and_install" on a handle that check_application_update gave the calling window, and
// "plugin:resources|close", which lets a window drop such a handle. This platform has no installer:
// a download or install of a valid handle answers kUpdateInstallUnsupported at once, before any
// byte is fetched, so the page shows its download error with the manual-download links.
#include <memory>

#include "host/app.hpp"

namespace mivora {

std::unique_ptr<host::Plugin> make_updater_plugin();
std::unique_ptr<host::Plugin> make_update_resources_plugin();

}  // namespace mivora
