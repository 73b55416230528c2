#include "dataengine/core/version.h"
