#pragma once
// Type traits the record readers and writers share.
#include <optional>
#include <type_traits>

namespace qd {

// Whether T is a std::optional: the record visitors treat such a member as one that may be absent.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace qd
