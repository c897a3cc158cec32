#pragma once

// Adding pulses to a channel-data frame at the start samples of a location list: the compute
// program "SimulatedChannelDataAddWaveforms.comp" where OpenGL renders on a GPU, and the same
// mapping on the CPU, with the same values, where it renders in software, for frames GL cannot hold
// (beyond the context's texture limits, 32-bit samples) and on threads without a context.
#include "simulation/PulseLocations.h"

#include <velquari/GL/Program.h>
#include <velquari/GL/ShaderStorageBuffer.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/SharedImage.h>

#include <memory>
#include <string>
#include <vector>

namespace Velquari::US::Simulation
{
	/// Resource path of the compute program that adds pulses to a frame.
	inline constexpr const char* kAddWaveformsProgram = "VelquariQuorvanePlugin/SimulatedChannelDataAddWaveforms.comp";

	/// A pulse and where it starts in a frame: the float pulse (L x 1 x 1), its start samples, and
	/// the storage buffer the program reads them from (uploaded on first GL use, in the share group).
	struct PulseTrain
	{
		std::unique_ptr<SharedImage> pulse;
		PulseLocations locations;
		std::unique_ptr<GL::ShaderStorageBuffer> buffer;
	};

	/// The pulses [firstPulse, endPulse) of every trace and their samples [firstSample, endSample)
	/// that one dispatch of the compute program adds.
	struct OverlayRange
	{
		int firstPulse;
		int endPulse;
		int firstSample;
		int endSample;
	};

	/// The dispatches that add `pulses` pulses per trace of `pulseLength` samples each with at most
	/// `iterations` loop iterations per invocation (one per pulse and one per sample), in an order
	/// that adds the pulses of a trace one after the other, as the CPU does.
	std::vector<OverlayRange> overlayRanges(int pulses, int pulseLength, int iterations);

	/// The pulse of `samples` samples: sample n is amplitude x sin(2 pi f0 n / fs) in single
	/// precision (a cosine with phase 3 pi / 2).
	std::unique_ptr<SharedImage> makePulse(double fs, double f0, int samples, double amplitude);

	/// The compute program (deferred compilation) from the resource system; throws
	/// std::runtime_error when no repository serves it.
	std::unique_ptr<GL::Program> createAddWaveformsProgram();

	/// The program's defines for a frame of `pixelType` with or without several events; empty when
	/// the program has no form for that pixel type (32-bit integers, doubles, half floats).
	std::string addWaveformsDefines(int pixelType, bool layered);

	/// Adds the train's pulses to `frame` ([R][H][N], one channel) on the CPU: integers rounded half
	/// away from zero and clamped to their range after every pulse, floats summed. Pixel types
	/// without arithmetic (half floats) are left unchanged.
	void overlayPulsesCpu(MemImage& frame, const TypedImage<float>& pulse, const PulseLocations& locations);

	/// The same with the compute program in the calling thread's context; the frame's texture copy
	/// becomes its newest. Returns false, leaving the frame untouched, when the thread has no
	/// context, the program has no form for the frame's pixel type, or the frame or the location
	/// buffer exceed the context's limits.
	bool overlayPulsesGl(GL::Program& program, SharedImage& frame, PulseTrain& train);

	/// The environment variable that forces where `overlayPulses` adds pulses: "gl" (where the
	/// program can) or "cpu"; unset, empty or "auto" chooses.
	inline constexpr const char* kPulsePathVariable = "QUORVANE_SIMULATION_PULSES";

	/// Whether `overlayPulses` tries the program on the calling thread: the forced path, else where
	/// the thread's context renders on a GPU. A software renderer runs the program's image load and
	/// store of every pulse sample at many times the cost of the CPU loop, and the stream downloads
	/// each frame for its consumers anyway. Logs a warning, once, for a value of the variable it
	/// does not know, and chooses.
	bool pulsesOnGl();

	/// `overlayPulsesGl` where `pulsesOnGl` says so and the program can, else `overlayPulsesCpu` on
	/// the frame's host copy (marked newest).
	void overlayPulses(GL::Program& program, SharedImage& frame, PulseTrain& train);
}
