#pragma once

#include <cstdint>

// What passes between the call-state broadcaster and its listeners.

// The call state, as the broadcaster defines its values; 6 before anything is known.
using LVTUCallState = int32_t;

inline constexpr LVTUCallState kLVTUCallStateUnknown = 6;

// Posted by the broadcaster on every report, with the state in decimal as object.
inline constexpr char kLVTUCallStateBroadcasterNotification[] =
    "kLVTUCallStateBroadcasterNotification";

// The broadcaster's vended object: the application identifier followed by
// ".lvtucallstatebroadcaster". It answers the one message below with the current state.
inline constexpr char kLVTUCallStateBroadcasterRegisteredName[] =
    "org.lumivane.lvtucallstatebroadcaster";
inline constexpr char kLVTUCallStateMessage[] = "callState";
