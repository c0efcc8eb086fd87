#pragma once

namespace zarvo {

// Blind preset, or preset with LPC acquisition.
enum LgsPresetWithLpcMode : unsigned int { BLIND_PRESET, PRESET_WITH_LPC };

// No tracking; fixed relative to the entrance pupil; fixed relative to the sky.
enum LgsTrackingMode : unsigned int { NONE, PUPIL, SKY };

// Park position of the jitter loop mirror.
enum LgsJlmParkPos : unsigned int { CENTER, HOMEPOS };

// Operational mode of the guide star system.
enum LgsOperationalMode : unsigned int { STANDALONE, INSTRUMENT_1, INSTRUMENT_2 };

// Operational state of one laser unit.
enum LgsOperationalState : unsigned int { IDLE, READY, PROPAGATE };

}  // namespace zarvo
