/*
 * Builds a simulated channel-data stream. A sequence comes either built in or from a file, is
 * checked for streamability, and is packed with the stream options into `Properties`. A factory
 * algorithm is run on that configuration, and its `ImageStream` output is handed out.
 * `EmbeddedPython` registers the Python plug-in's entry only when it initialises, and
 * `checkBeamformedRows` checks the requested rows against the OpenGL image limit.
 */
#include "SimulatedStream.h"

#include "Configuration.h"
#include "Messages.h"
#include "ToolError.h"

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"
#include "model/SequenceFootprint.h"

#include <velquari/GL/ContextManager.h>
#include <velquari/GL/Image.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Python/PythonPlugin.h>
#include <velquari/Lib/PixelType.h>
#include <velquari/Stream/StreamAlgorithmBase.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	namespace
	{
		// Looked up in `FactoryRegistry`; when it is not registered, creation throws `UnknownId`.
		constexpr const char* kCreateStreamId = "Quorvane.CreateStreamIoSimulatedChannelData";
	}

	US::FrameAcquisition linearPlaneWaves(int elements, double endDepth, double angleRange, int events)
	{
		US::FrameParameters p;
		p.eventType = US::EventType::PlaneWave;
		p.endDepth = endDepth;
		p.pulseFrequency = 5e6;
		p.pulseLength = 2;
		p.speedOfSound = 1540000;
		p.maxTransmitAperture = elements;
		p.maxReceiveAperture = elements;
		p.receiveSamplingFrequency = 20e6;
		p.planeWave = {angleRange, 1, events};
		return US::FrameAcquisition(US::Transducer::createLinear(elements, 0.3), p);
	}

	// One plane-wave acquisition of 128 elements, end depth 40, angle range 0.3 and 11 events.
	US::AcquisitionSequence defaultSequence() { return US::AcquisitionSequence({linearPlaneWaves(128, 40, 0.3, 11)}); }

	US::AcquisitionSequence readSequence(const std::string& path)
	{
		const std::unique_ptr<Properties> config = readConfiguration(path, Messages::readSequence);
		US::AcquisitionSequence sequence;
		// `configureChecked` returns a refusal text, reported with the path as a file error.
		if (const std::optional<std::string> refusal = sequence.configureChecked(config.get()))
			throw ToolError(FileError, fmt::format(Messages::sequenceRefused, path, *refusal));
		// A configuration that is accepted yet yields no frame acquisition is refused too.
		if (sequence.numFrameAcquisitions() == 0)
			throw ToolError(FileError, fmt::format(Messages::noSequence, path));
		return sequence;
	}

	Properties simulatedStreamConfiguration(const StreamOptions& options, const US::AcquisitionSequence& sequence)
	{
		// Refused here, before a plug-in is loaded: the stream would refuse it too, and nothing would
		// ever come out of the chain.
		if (const std::optional<std::string> refusal =
		        US::streamingRefusal(sequence, options.pixelType == "float" ? 4 : 2, options.phantom == "grid" ? 66 : 1))
			throw ToolError(FileError, fmt::format(Messages::sequenceNotStreamable,
			                                       options.sequence.value_or(Messages::builtInSequence), *refusal));
		Properties p("SimulatedChannelDataStream");
		p.setParam("useSIMUS", options.echoSimulator == "simus");
		// Any `pixelType` other than "float" means Int16, any `echoSimulator` other than "simus"
		// turns SIMUS off, and any phantom other than "grid" gives type 0.
		p.setParam("pixelType", options.pixelType == "float" ? int(PixelType::Float) : int(PixelType::Int16));
		p.setParam("phantomType", options.phantom == "grid" ? 1 : 0);
		// Optional settings are written only when given, so the stream sees no key for the rest.
		if (options.noise)
			p.setParam("noiseAmplitude", *options.noise);
		if (options.rate)
			p.setParam("targetFrameRate", *options.rate);
		if (options.simusTimeLimit)
			p.setParam("simusTimeLimit", *options.simusTimeLimit);
		using Axis = US::ChannelDataLayout::Axis;
		// The three axes are cast straight from the option values; no range check happens here.
		const US::ChannelDataLayout layout(Axis(options.layout[0]), Axis(options.layout[1]), Axis(options.layout[2]));
		layout.configuration(p.addSubProperties("channelDataLayout"));
		sequence.configuration(p.addSubProperties("sequence"));
		p.setParam("open", true);
		p.setParam("start", false);
		return p;
	}

	EmbeddedPython::EmbeddedPython() : m_python(std::make_unique<PythonPlugin>())
	{
		// `init` returning 0 counts as success; otherwise `m_entry` stays empty while `m_python`
		// is still owned.
		if (m_python->init() == 0)
			m_entry.emplace("Velquari.Python", m_python.get(), PluginManager::Initialized);
	}

	EmbeddedPython::~EmbeddedPython() = default;

	std::unique_ptr<Algorithm> createSimulatedStreamAlgorithm(const Properties& configuration)
	{
		std::unique_ptr<Algorithm> algorithm = FactoryRegistry::instance().createAlgorithm(kCreateStreamId, DataList{});
		if (!algorithm)
			throw ToolError(UnknownId, fmt::format(Messages::unknownAlgorithm, kCreateStreamId));
		// Configured, then computed once; a status other than Success throws `AlgorithmFailed`.
		algorithm->configure(&configuration);
		algorithm->compute();
		if (algorithm->status() != Algorithm::Success)
			throw ToolError(AlgorithmFailed, fmt::format(Messages::algorithmFailed, kCreateStreamId, algorithm->status()));
		const auto* streams = dynamic_cast<const StreamAlgorithmBase*>(algorithm.get());
		// The algorithm must be a `StreamAlgorithmBase` whose stream is an `ImageStream`, else no
		// stream comes out.
		if (!streams || !dynamic_cast<ImageStream*>(streams->stream()))
			throw ToolError(AlgorithmFailed, fmt::format(Messages::noStream, kCreateStreamId));
		return algorithm;
	}

	std::unique_ptr<ImageStream> createSimulatedStream(const Properties& configuration)
	{
		const std::unique_ptr<Algorithm> algorithm = createSimulatedStreamAlgorithm(configuration);
		// The output is taken from the algorithm, which is destroyed on return, so only the
		// released stream outlives this call.
		OwningDataList output = algorithm->takeOutput();
		for (int i = 0; i < output.size(); ++i)
			if (dynamic_cast<ImageStream*>(output.at(i)))
				return std::unique_ptr<ImageStream>(static_cast<ImageStream*>(output.take(i).release()));
		// Reached when no output item is an `ImageStream`.
		throw ToolError(AlgorithmFailed, fmt::format(Messages::noStream, kCreateStreamId));
	}

	void checkBeamformedRows(const StreamOptions& options)
	{
		// OpenGL 4.5 holds 16384 everywhere: no context is made for fewer rows.
		if (!options.rows || *options.rows <= 16384)
			return;
		int most = 0;
		GL::runWithOpenGL([&] { most = GL::Image::maxSide2d(); });
		// For 20000 rows a context is made, and the rows are refused when they exceed the largest
		// 2D image side it reports.
		if (*options.rows > most)
			throw ToolError(BadArguments, fmt::format(Messages::rowsBeyondOpenGl, *options.rows, most, most));
	}
}
