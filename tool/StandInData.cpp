#include "StandInData.h"

#include "ComputeWithOpenGl.h"
#include "Messages.h"
#include "SimulatedStream.h"
#include "ToolError.h"

#include "model/ChannelDataLayout.h"
#include "model/FrameAcquisition.h"

#include <velquari/Core/Log.h>
#include <velquari/Lib/FactoryRegistry.h>
#include <velquari/Lib/MemImage.h>
#include <velquari/Lib/PixelType.h>

#include <fmt/format.h>

namespace Velquari::Tool
{
	namespace
	{
		constexpr const char* kBeamformingId = "Quorvane.Beamforming";

		/// See `StandInData::sequence`.
		US::FrameAcquisition smallAcquisition() { return linearPlaneWaves(16, 10, 0.2, 3); }
	}

	StandInData::StandInData()
	{
		// Each lambda captures `this`, so the makers are only valid while this object lives.
		m_makers.push_back({Messages::exampleData, [this] { return DataList{&channelData()}; }});
		m_makers.push_back({Messages::noInputData, [] { return DataList{}; }});
		m_makers.push_back({Messages::exampleBeamformed, [this] {
			                    // Built once: a later call skips the computation and returns the
			                    // same set.
			                    if (!m_beamformed)
			                    {
				                    std::unique_ptr<Algorithm> beamforming =
				                        FactoryRegistry::instance().createAlgorithm(kBeamformingId, DataList{&channelData()});
				                    if (!beamforming)
					                    throw ToolError(UnknownId, fmt::format(Messages::unknownAlgorithm, kBeamformingId));
				                    // A small image: only its description matters.
				                    Properties size;
				                    size.setParam("outputSize", Eigen::Vector2i(16, 64));
				                    beamforming->configure(&size);
				                    computeWithOpenGl(*beamforming);
				                    OwningDataList output = beamforming->takeOutput();
				                    // Keeps the first image-set output and stops looking once one
				                    // is taken; any other outputs go with `output`.
				                    for (int i = 0; i < output.size() && !m_beamformed; ++i)
					                    if (dynamic_cast<SharedImageSet*>(output.at(i)))
						                    m_beamformed.reset(static_cast<SharedImageSet*>(output.take(i).release()));
				                    // The status is checked even when a set was found, so a failed
				                    // computation still throws.
				                    if (beamforming->status() != Algorithm::Success || !m_beamformed)
					                    throw ToolError(AlgorithmFailed,
					                                    fmt::format(Messages::algorithmFailed, kBeamformingId, beamforming->status()));
			                    }
			                    return DataList{m_beamformed.get()};
		                    }});
		m_makers.push_back({Messages::simulatedStream, [this] {
			                    if (!m_stream)
			                    {
				                    // The stream compiles its GL program on the thread that creates it.
				                    m_context.emplace();
				                    // Default options with the small `sequence` rather than the
				                    // tool's default sequence.
				                    StreamOptions options;
				                    m_stream = createSimulatedStream(
				                        simulatedStreamConfiguration(options, sequence()));
			                    }
			                    return DataList{m_stream.get()};
		                    }});
	}

	StandInData::~StandInData() = default;

	US::AcquisitionSequence StandInData::sequence() { return US::AcquisitionSequence({smallAcquisition()}); }

	// `i` is not checked: it must lie in [0, `count()`).
	DataList StandInData::data(int i) { return m_makers[std::size_t(i)].make(); }

	SharedImageSet& StandInData::channelData()
	{
		if (!m_channelData)
		{
			m_channelData = std::make_unique<SharedImageSet>();
			m_channelData->setKind(2);
			m_channelData->setModality(4);
			// 16 channels, the echo time of 10 mm (2 x 10 mm at 1540 mm/ms) at 20 MHz, 3 events.
			m_channelData->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Int16, 16, 260, 3))));
			// The acquisition is the same one `sequence` holds, attached with a default
			// channel-data layout.
			m_channelData->components().add(smallAcquisition().cloneDerived());
			m_channelData->components().add(US::ChannelDataLayout().cloneDerived());
		}
		return *m_channelData;
	}
}
