/*
 * Converts plist values to Qt D-Bus variants and back. toBus maps each plist kind to a Qt type:
 * dictionaries become a{sv} maps and dates become BusDate, a one-field "(x)" structure, so a
 * receiver can tell a date from an integer. fromBus and dictionaryFromBus walk a received QVariant
 * through fromVariantValue and fromArgument, which call each other to descend into variants, maps,
 * arrays and structures and drop whatever they cannot convert. registerBusTypes() must have run
 * before a BusDate is marshalled.
 */
#include "platform/linux/BusValues.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace nuv::bus {
namespace {

// A date on the bus: microseconds since 1970 in a structure of its own, so
// that it comes back as a date and not as a number.
struct BusDate {
    qint64 microseconds = 0;
};

}  // namespace
}  // namespace nuv::bus

Q_DECLARE_METATYPE(nuv::bus::BusDate)

namespace nuv::bus {
namespace {

// Written as a structure, so a date's signature is "(x)", the shape fromArgument looks for.
QDBusArgument& operator<<(QDBusArgument& arg, const BusDate& date) {
    arg.beginStructure();
    arg << date.microseconds;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, BusDate& date) {
    arg.beginStructure();
    arg >> date.microseconds;
    arg.endStructure();
    return arg;
}

std::optional<plist::Value> fromArgument(const QDBusArgument& arg);

std::optional<plist::Value> fromVariantValue(const QVariant& value) {
    const int type = value.userType();
    // Bus variants are unwrapped to their contents; containers still in marshalled form arrive as
    // a QDBusArgument and are walked.
    if (type == qMetaTypeId<QDBusVariant>()) return fromVariantValue(value.value<QDBusVariant>().variant());
    if (type == qMetaTypeId<QDBusArgument>()) return fromArgument(value.value<QDBusArgument>());
    switch (type) {
    case QMetaType::QString: {
        const QByteArray utf8 = value.toString().toUtf8();
        return plist::Value(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist::Value(plist::Data(bytes.begin(), bytes.end()));
    }
    case QMetaType::Bool:
        return plist::Value(value.toBool());
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        // The signed and smaller unsigned integer types all widen into long long.
        return plist::Value(static_cast<long long>(value.toLongLong()));
    case QMetaType::ULongLong:
        return plist::Value(static_cast<long long>(value.toULongLong()));
    case QMetaType::Double:
        return plist::Value(value.toDouble());
    case QMetaType::QStringList: {
        plist::Array array;
        for (const QString& s : value.toStringList()) {
            const QByteArray utf8 = s.toUtf8();
            array.emplace_back(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        }
        return plist::Value(std::move(array));
    }
    default:
        break;
    }
    // Object paths and signatures arrive as plain strings, so a round trip does not restore their
    // type.
    if (type == qMetaTypeId<QDBusObjectPath>())
        return plist::Value(value.value<QDBusObjectPath>().path().toStdString());
    if (type == qMetaTypeId<QDBusSignature>())
        return plist::Value(value.value<QDBusSignature>().signature().toStdString());
    // Other types give nothing, and the calling container skips that element.
    return std::nullopt;
}

std::optional<plist::Value> fromArgument(const QDBusArgument& arg) {
    switch (arg.currentType()) {
    case QDBusArgument::MapType: {
        plist::Dictionary dict;
        arg.beginMap();
        while (!arg.atEnd()) {
            arg.beginMapEntry();
            // Keys go through toString(); a value that cannot be converted drops its entry, and a
            // repeated key keeps the last value because of insert_or_assign.
            const QVariant key = arg.asVariant();
            const QVariant value = arg.asVariant();
            arg.endMapEntry();
            auto converted = fromVariantValue(value);
            if (converted) dict.insert_or_assign(key.toString().toStdString(), std::move(*converted));
        }
        arg.endMap();
        return plist::Value(std::move(dict));
    }
    case QDBusArgument::ArrayType: {
        // A byte array is read whole as Data, mirroring toBus's QByteArray, rather than element by
        // element.
        if (arg.currentSignature() == QLatin1String("ay")) {
            QByteArray bytes;
            arg >> bytes;
            return plist::Value(plist::Data(bytes.begin(), bytes.end()));
        }
        plist::Array array;
        arg.beginArray();
        while (!arg.atEnd()) {
            if (auto element = fromVariantValue(arg.asVariant())) array.push_back(std::move(*element));
        }
        arg.endArray();
        return plist::Value(std::move(array));
    }
    case QDBusArgument::StructureType: {
        // Any structure holding just one int64 is read as a date: 1000000 microseconds gives one
        // second after 1970.
        if (arg.currentSignature() == QLatin1String("(x)")) {
            BusDate date;
            arg >> date;
            return plist::Value(plist::Date(std::chrono::duration_cast<plist::Date::duration>(
                std::chrono::microseconds(date.microseconds))));
        }
        // Other structures become arrays of their convertible fields.
        plist::Array fields;
        arg.beginStructure();
        while (!arg.atEnd()) {
            if (auto field = fromVariantValue(arg.asVariant())) fields.push_back(std::move(*field));
        }
        arg.endStructure();
        return plist::Value(std::move(fields));
    }
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        return fromVariantValue(arg.asVariant());
    default:
        return std::nullopt;
    }
}

}  // namespace

void registerBusTypes() {
    static std::once_flag once;
    // call_once makes concurrent first callers register the type exactly once.
    std::call_once(once, [] { qDBusRegisterMetaType<BusDate>(); });
}

QVariant toBus(const plist::Value& value) {
    switch (value.kind()) {
    case plist::Kind::String:
        return QString::fromStdString(*value.string());
    case plist::Kind::Integer:
        // Integers always travel as 64-bit signed values.
        return QVariant::fromValue(static_cast<qlonglong>(*value.integer()));
    case plist::Kind::Real:
        return *value.real();
    case plist::Kind::Boolean:
        return *value.boolean();
    case plist::Kind::Date: {
        // This registers the type here as well, so toBus works even if no center has been
        // constructed yet.
        registerBusTypes();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            value.date()->time_since_epoch());
        return QVariant::fromValue(BusDate{static_cast<qint64>(us.count())});
    }
    case plist::Kind::Data: {
        const plist::Data& data = *value.data();
        return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
    }
    case plist::Kind::Array: {
        QVariantList list;
        for (const auto& element : *value.array()) list.push_back(toBus(element));
        return list;
    }
    case plist::Kind::Dictionary:
        return toBus(*value.dictionary());
    }
    return {};
}

QVariantMap toBus(const plist::Dictionary& dictionary) {
    QVariantMap map;
    for (const auto& [key, value] : dictionary) map.insert(QString::fromStdString(key), toBus(value));
    return map;
}

std::optional<plist::Value> fromBus(const QVariant& value) { return fromVariantValue(value); }

plist::Dictionary dictionaryFromBus(const QVariant& value) {
    auto converted = fromVariantValue(value);
    // A failed conversion or anything other than a dictionary yields an empty dictionary.
    if (!converted || !converted->dictionary()) return {};
    return std::move(*converted->dictionary());
}

}  // namespace nuv::bus
