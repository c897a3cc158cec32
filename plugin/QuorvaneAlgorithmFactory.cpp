/*
 * Builds the table of algorithms the plug-in offers the host. The constructor registers each
 * algorithm type under an id and a ";"-separated menu path, in the order the menu shows them. The
 * same table is what QuorvaneControllerFactory's panels serve.
 */
#include "plugin/QuorvaneAlgorithmFactory.h"

#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "bmode/ScanConversionUltrafastImaging.h"
#include "bmode/StreamScanConversionAlgorithm.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "processing/BeamformingAlgorithm.h"
#include "processing/ChannelDataFilterAlgorithm.h"
#include "processing/ChannelDataRemappingAlgorithm.h"
#include "processing/IqDemodulationAlgorithm.h"
#include "simulation/SimulatedChannelDataStream.h"

#include <velquari/Stream/CreateStreamIoAlgorithm.h>

namespace Velquari::US
{
	QuorvaneAlgorithmFactory::QuorvaneAlgorithmFactory() : AlgorithmFactory(factoryName)
	{
		// Menu order. The display names (last part of the menu path) are the names under which
		// the algorithms' own stream wrapping and the stream executor look them up: keep them.
		// The simulated stream is offered when nothing is selected.
		registerAlgorithm<CreateStreamIoAlgorithm<SimulatedChannelDataStream>>(
		    "CreateStreamIoSimulatedChannelData", "IO;Streaming;Simulated Ultrasound Channel Data", 0);
		// The plain processing algorithms sit directly under "Ultrasound".
		// QuorvaneControllerFactory gives each of them the host's generic parameter editor.
		registerAlgorithm<ChannelDataFilterAlgorithm>("ChannelDataFilter", "Ultrasound;Filter Channel Data", 0);
		registerAlgorithm<ChannelDataRemappingAlgorithm>("ChannelDataRemapping", "Ultrasound;Remap Channel Data", 0);
		registerAlgorithm<EnvelopeDetectionAlgorithm>("EnvelopeDetection", "Ultrasound;Envelope Detection", 0);
		registerAlgorithm<LogCompressionAlgorithm>("LogCompression", "Ultrasound;Log Compression", 0);
		registerAlgorithm<IqDemodulationAlgorithm>("IqDemodulation", "Ultrasound;IQ Demodulation", 0);
		registerAlgorithm<BeamformingAlgorithm>("Beamforming", "Ultrasound;Beamforming", 0);
		// Both scan-conversion entries go one level deeper, under "Ultrasound;Advanced". They are
		// the only ones registered with 2 as the last argument rather than 0.
		registerAlgorithm<ScanConversionUltrafastImaging>(
		    "ScanConversionUltrafastImaging", "Ultrasound;Advanced;Scan-conversion for Ultrafast Imaging", 2);
		registerAlgorithm<StreamScanConversionAlgorithm>("StreamScanConversion",
		                                                 "Ultrasound;Advanced;Advanced Scan-conversion", 2);
		// Registered last, in the same "Advanced" submenu. QuorvaneControllerFactory recognises it
		// by type and gives it its own panel, not the generic editor.
		registerAlgorithm<SingleImageStreamAlgorithmExecutor>("SingleImageStreamAlgorithmExecutor",
		                                                      "Ultrasound;Advanced;Execute Stream Algorithm", 0);
	}

	QuorvaneAlgorithmFactory::~QuorvaneAlgorithmFactory() = default;
}
