#include "fileutil.h"
