// Linked into each test program with the environment guard: a program's constructors run after
// those of all its libraries, so the threads that exist here are the ones the libraries started
// while loading.
void nimbrel_environment_guard_start(void);

__attribute__((constructor)) static void environment_guard_start(void) { nimbrel_environment_guard_start(); }
