/*
 * Makes the hook token by joining two results of random_hex128.
 */
#include "agents/hook_ingest/hook_ingest_config.hpp"

#include "core/random.hpp"

namespace mivora {

std::string make_hook_token() { return random_hex128() + random_hex128(); }

}  // namespace mivora
