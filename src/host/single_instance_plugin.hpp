#pragma once
// The single-instance guard (platform/single_instance.hpp) as a host plug-in.
#include <functional>
#include <memory>
#include <string>

#include "host/app.hpp"
#include "platform/single_instance.hpp"

namespace mivora::host {

// The host plug-in "single-instance". In the first copy it serves the socket and passes every
// later copy's message to `on_second_instance`; in a later copy it forwards `message` (this
// process's arguments, working folder and activation token) and then calls `on_forwarded` (by
// default the process exits: code 0 once the running copy took the message, else 1). Without a
// usable folder it lets this copy run alone and says so on the error stream.
using SecondInstanceCallback = std::function<void(App&, SecondInstanceMessage)>;
std::unique_ptr<Plugin> make_single_instance_plugin(std::string identifier, SecondInstanceMessage message,
                                                    SecondInstanceCallback on_second_instance,
                                                    std::function<void()> on_forwarded = {});

}  // namespace mivora::host
