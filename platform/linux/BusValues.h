#pragma once

// Property-list values on the session bus, both ways. Text is "s", data "ay",
// integers "x", reals "d", booleans "b", arrays "av", dictionaries "a{sv}"
// and dates the structure "(x)" of microseconds since 1970.

#include <QVariant>
#include <QVariantMap>

#include <optional>

#include "platform/PropertyList.h"

namespace nuv::bus {

// Registers the date structure with Qt's bus type system; idempotent.
void registerBusTypes();

QVariant toBus(const plist::Value& value);
QVariantMap toBus(const plist::Dictionary& dictionary);

// Nothing for a value no property list can hold (a file descriptor).
std::optional<plist::Value> fromBus(const QVariant& value);
// Entries whose value cannot be read are left out.
plist::Dictionary dictionaryFromBus(const QVariant& value);

}  // namespace nuv::bus
