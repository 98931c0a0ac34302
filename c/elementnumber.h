// Number elements (kind 4): integers and floating-point numbers of 1 to 64 bits.
#ifndef TRELLAN_ELEMENTNUMBER_H
#define TRELLAN_ELEMENTNUMBER_H

#include "element.h"

RC StructureElementNumberQueryType(StructureElement *element, NUMBER_TYPE *type);
RC StructureElementNumberQueryValueExpression(StructureElement *element, Expression **expression);

#endif
