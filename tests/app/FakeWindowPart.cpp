// Window parts the program must refuse: one built for another version of the
// program, and (HALVO_NO_ENTRY) a library without the part's entry.

#include "app/WindowModule.h"

#ifdef HALVO_NO_ENTRY
extern "C" __attribute__((visibility("default"))) int halvo_not_a_window_part()
{
    return 0;
}
#else
extern "C" __attribute__((visibility("default"))) const halvo::WindowModule* halvo_window_module()
{
    static const halvo::WindowModule other{"0.1", nullptr, nullptr, nullptr, nullptr, nullptr};
    return &other;
}
#endif
