// The Leader's palette: dark grey with a blue-violet cast.
#include "GUI/ThemePalette.h"

KORVEL_THEME_PALETTE (0xff373644)
