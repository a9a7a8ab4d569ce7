// Window parts the program must refuse, one kind each, as the build defines:
// a library without the part's entry (HALVO_WITHOUT_ENTRY), an entry that
// gives no table (HALVO_WITHOUT_TABLE), a part built for another version of
// the program (HALVO_OF_ANOTHER_VERSION), and one of this version's but of
// another build, whose view of the program's classes may be another
// (HALVO_OF_ANOTHER_BUILD).

#include "app/WindowModule.h"

#ifdef HALVO_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) int halvo_not_a_window_part()
{
    return 0;
}
#else
extern "C" __attribute__((visibility("default"))) const halvo::WindowModule* halvo_window_module()
{
#ifdef HALVO_WITHOUT_TABLE
    return nullptr;
#else
    // Nothing past the version and the build is read of a part that is refused.
#ifdef HALVO_OF_ANOTHER_VERSION
    static const halvo::WindowModule other{"0.1", 0, nullptr, nullptr, nullptr, nullptr};
#else
    static const halvo::WindowModule other{HALVO_VERSION, 0, nullptr, nullptr, nullptr, nullptr};
#endif
    return &other;
#endif
}
#endif
