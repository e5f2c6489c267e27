// A shared object that loads but is no media module: it lacks the entry.

extern "C" int notTheEntry()
{
    return 1;
}
