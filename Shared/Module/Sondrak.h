// The scanning client moved to Scan/; this name stays until every includer uses the new one.
#pragma once

#include "Scan/Sondrak.h"
