#pragma once
// Variant type codes live with the COM stand-ins of the platform layer.
#include "platform/opcda/var_type.h"
