#pragma once

#include "platform/mac/MacFrameworks.h"
#include "platform/sim/frameworks/SimFrameworks.h"

#include <QString>
#include <QtTest>

// A simulated Mac: the framework layer is pointed at the simulated frameworks and the model is
// emptied. Every CoreFoundation object the layer made must be released by the end of a test.
struct SimMac {
    static void useFrameworks(const QString& coreAudio = QStringLiteral(SIM_FRAMEWORKS),
                              const QString& coreFoundation = QStringLiteral(SIM_FRAMEWORKS),
                              const QString& security = QStringLiteral(SIM_FRAMEWORKS)) {
        lectaro::platform::mac::setFrameworkPaths({coreAudio, coreFoundation, security});
    }
    static void reset() {
        useFrameworks();
        lectaro::simfw::reset();
    }
    static std::uint32_t speakers() {
        return lectaro::simfw::addDevice("MacBook Pro Speakers", "BuiltInSpeakerDevice", 1, 0);
    }
    static std::uint32_t blackhole() { return lectaro::simfw::addDevice("BlackHole 2ch", "BlackHole2ch_UID", 1, 1); }
    static std::uint32_t microphone() {
        return lectaro::simfw::addDevice("MacBook Pro Microphone", "BuiltInMicrophoneDevice", 0, 1);
    }
    static QString defaultName() {
        for (const auto& d : lectaro::simfw::devices()) {
            if (d.id == lectaro::simfw::defaultOutput())
                return QString::fromStdString(d.name);
        }
        return {};
    }
};
