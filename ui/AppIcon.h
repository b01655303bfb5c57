#pragma once

#include <QIcon>

// Icon 128: the program's picture in every size we ship, from the resources
// compiled into the program.
QIcon AppIcon();
