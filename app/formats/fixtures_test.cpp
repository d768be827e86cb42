// Filled in with the outside cross-checks.
