// A program started with file capabilities runs in secure mode, where the sanitizers read no
// options from the environment: the suppressions of lsan.supp are built into it instead.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
