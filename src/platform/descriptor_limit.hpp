#pragma once
// The process's limit on open descriptors: raised once at start, and given back to children in its
// former size, since many programs expect the usual limit (and some walk every possible descriptor).
#include <cstddef>

namespace mivora {

// Raises the soft limit on open descriptors to the hard limit; returns the soft limit now in force
// (the old one when it cannot be raised).
std::size_t raise_descriptor_limit();

// The soft limit on open descriptors now in force.
std::size_t descriptor_limit();

// The soft limit the process had before `raise_descriptor_limit` raised it, for the children it
// starts; 0 when it was not raised.
std::size_t descriptor_limit_for_children();

}  // namespace mivora
