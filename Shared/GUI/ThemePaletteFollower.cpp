// The Follower's palette (also the scanner program's): dark grey with a red-violet cast.
#include "GUI/ThemePalette.h"

KORVEL_THEME_PALETTE (0xff403643)
