/* SPDX-License-Identifier: MIT */
/* The C interface's header compiles on its own, as C99 and as C++. */
#include <tavrix/player.h>

static void on_event(void* user_data, const tvx_event* event) {
    (void)user_data;
    (void)event;
}

int tvx_header_check(void);
int tvx_header_check(void) {
    tvx_event_fn fn = on_event;
    tvx_open_options options = {sizeof(tvx_open_options), 0, 0, 0};
    (void)fn;
    (void)options;
    return TVX_API_VERSION + (int)TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM) + (TVX_NO_TIME < 0);
}
