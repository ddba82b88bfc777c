#include "img/zsaturateoperation.h"
