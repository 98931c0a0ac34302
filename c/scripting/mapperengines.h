// The engines that the scripting subsystem gives structure mappers.
#ifndef TRELLAN_MAPPERENGINES_H
#define TRELLAN_MAPPERENGINES_H

#include "structuremapper.h"

extern const MAPPER_SCRIPT_ENGINES MapperScriptEngines;

#endif
