#pragma once
// Defines constants for realtime session.
//
// Exports, in order: InputAudioConfig, InputImageConfig, NoiseThreshold, OutputAudioConfig.
#include "zintra_ridizirad/realtime_session/constants/audio.hpp"
#include "zintra_ridizirad/realtime_session/constants/image.hpp"
