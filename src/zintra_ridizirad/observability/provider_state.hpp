#pragma once
// What the library's own code may ask of the global tracer provider without going through a
// tracer (not part of the public API).

namespace zintra_ridizirad::observability::detail {

// Whether the host has set a provider: while none is, every span the library's tracer starts is a
// non-recording span that keeps its parent's context, whatever its name and attributes.
bool tracer_provider_installed() noexcept;

}  // namespace zintra_ridizirad::observability::detail
