#include "lora_test_util.h"
