#pragma once
// The queue of the commands that read or write the stored settings: the persistent settings, the
// background settings and the file-manager entry's switch. Their bodies run one at a time, off the
// main thread, in the order the calls arrived: a read sees every save asked for before it, from
// any window, and successive saves keep their order.
#include "ipc/serial_queue.hpp"

namespace mivora {

ipc::SerialQueue& stored_settings_queue();

}  // namespace mivora
