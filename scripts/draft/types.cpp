#include "draft/types.h"
