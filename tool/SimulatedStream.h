#pragma once

#include "CommandLine.h"

#include "model/AcquisitionSequence.h"

#include <velquari/Core/PluginManager.h>
#include <velquari/Core/Properties.h>
#include <velquari/Lib/Algorithm.h>
#include <velquari/Stream/ImageStream.h>

#include <memory>
#include <optional>
#include <string>

namespace Velquari::Tool
{
	/// The host's embedded Python, started and listed among the host's plug-ins ("Velquari.Python"),
	/// where the simulated stream's SIMUS bridge finds its interpreter; not listed when it cannot
	/// start (the stream then uses its simple echoes and says why). Declare it before the plug-in
	/// session, so that the stream's bridge goes first.
	class EmbeddedPython
	{
	public:
		EmbeddedPython();
		~EmbeddedPython();
		EmbeddedPython(const EmbeddedPython&) = delete;
		EmbeddedPython& operator=(const EmbeddedPython&) = delete;

	private:
		std::unique_ptr<PluginBase> m_python;
		std::optional<PluginManager::ScopedEntry> m_entry;
	};

	/// Seconds a SIMUS simulation may run when --simus-time-limit is not given (the stream's default).
	inline constexpr double kDefaultSimusTimeLimit = 180;

	/// `events` plane waves over `angleRange` rad from a linear array of `elements` elements 0.3 mm
	/// apart, all transmitting and receiving: 5 MHz pulses of 2 cycles, 1540 m/s, `endDepth` mm
	/// deep, sampled at 20 MHz. The tool's example acquisitions.
	US::FrameAcquisition linearPlaneWaves(int elements, double endDepth, double angleRange, int events);

	/// The sequence "stream" simulates without a sequence file: 11 plane waves over 0.3 rad from a
	/// linear array of 128 elements, 40 mm deep (`linearPlaneWaves`).
	US::AcquisitionSequence defaultSequence();

	/// The acquisition sequence saved in `path` (XML, as `AcquisitionSequence::configuration`
	/// writes it). Throws ToolError(FileError) for an unreadable file, one that configures no
	/// acquisition, or one that is refused (with the reason).
	US::AcquisitionSequence readSequence(const std::string& path);

	/// Throws ToolError(BadArguments) when `options.rows` is more than this machine's OpenGL holds
	/// along an image's side: the beamformer makes its sampling position map as such an image.
	void checkBeamformedRows(const StreamOptions& options);

	/// The simulated stream's configuration ("useSIMUS", "pixelType", "phantomType",
	/// "channelDataLayout", "sequence", and "noiseAmplitude" and "targetFrameRate" when given) for
	/// `options` and `sequence`. The stream is opened, not started. Throws ToolError(FileError) for
	/// a sequence the stream would refuse: one that gives no frames or needs more memory than the
	/// budget (`US::streamingRefusal`).
	Properties simulatedStreamConfiguration(const StreamOptions& options, const US::AcquisitionSequence& sequence);

	/// The algorithm "Quorvane.CreateStreamIoSimulatedChannelData" (the plug-in must be loaded),
	/// configured with `configuration` and computed: it holds a new simulated channel-data stream.
	/// Throws ToolError when the algorithm is missing or fails, or makes no image stream.
	std::unique_ptr<Algorithm> createSimulatedStreamAlgorithm(const Properties& configuration);

	/// A new simulated channel-data stream, handed over by `createSimulatedStreamAlgorithm`'s algorithm.
	std::unique_ptr<ImageStream> createSimulatedStream(const Properties& configuration);
}
