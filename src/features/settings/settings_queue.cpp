/*
 * Hands out the one process-wide serial queue for stored-settings commands.
 */
#include "features/settings/settings_queue.hpp"

namespace mivora {

ipc::SerialQueue& stored_settings_queue() {
    static ipc::SerialQueue queue;
    return queue;
}

}  // namespace mivora
