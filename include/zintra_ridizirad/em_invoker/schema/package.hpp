#pragma once
// Modules concerning the embedding model invokers schemas used in Vev UZ applications. Each
// provider invoker includes its own key header from this folder; this package exports nothing.
