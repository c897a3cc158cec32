/*
 * Chooses the GUI controller for an algorithm the plug-in created. `createController` tests the
 * algorithm's dynamic type against the simulated-stream I/O algorithm, then the stream executor,
 * then six processing algorithms. It returns a new controller for the first match and null
 * otherwise. The factory is built under QuorvaneAlgorithmFactory's factory name.
 */
#include "plugin/QuorvaneControllerFactory.h"

#include "bmode/EnvelopeDetectionAlgorithm.h"
#include "bmode/LogCompressionAlgorithm.h"
#include "plugin/QuorvaneAlgorithmFactory.h"
#include "plugin/SingleImageStreamAlgorithmExecutor.h"
#include "plugin/SingleImageStreamAlgorithmExecutorController.h"
#include "processing/BeamformingAlgorithm.h"
#include "processing/ChannelDataFilterAlgorithm.h"
#include "processing/ChannelDataRemappingAlgorithm.h"
#include "processing/IqDemodulationAlgorithm.h"
#include "simulation/SimulatedChannelDataStream.h"
#include "widgets/SimulatedChannelDataStreamController.h"

#include <velquari/Gui/DefaultAlgorithmController.h>
#include <velquari/Stream/CreateStreamIoAlgorithm.h>

namespace Velquari::US
{
	namespace
	{
		// True when the algorithm's dynamic type is, or derives from, any of `T`. The `||` fold
		// stops at the first match, and a null pointer casts to null, so null gives false.
		template <class... T>
		bool isAnyOf(const Algorithm* algorithm)
		{
			return (... || (dynamic_cast<const T*>(algorithm) != nullptr));
		}

		/// Algorithms edited with the host's generic parameter editor.
		bool isProcessingAlgorithm(const Algorithm* algorithm)
		{
			return isAnyOf<BeamformingAlgorithm, ChannelDataFilterAlgorithm, ChannelDataRemappingAlgorithm,
			               EnvelopeDetectionAlgorithm, LogCompressionAlgorithm, IqDemodulationAlgorithm>(algorithm);
		}
	}

	QuorvaneControllerFactory::QuorvaneControllerFactory()
	    : AlgorithmControllerFactory(QuorvaneAlgorithmFactory::factoryName)
	{
	}

	QuorvaneControllerFactory::~QuorvaneControllerFactory() = default;

	AlgorithmController* QuorvaneControllerFactory::createController(Algorithm* algorithm) const
	{
		// Specific panels are tried first. A null algorithm fails both casts and the check below,
		// so it falls through to null.
		if (auto* io = dynamic_cast<CreateStreamIoAlgorithm<SimulatedChannelDataStream>*>(algorithm))
			return new SimulatedChannelDataStreamController(io);
		if (auto* executor = dynamic_cast<SingleImageStreamAlgorithmExecutor*>(algorithm))
			return new SingleImageStreamAlgorithmExecutorController(executor);
		if (algorithm && isProcessingAlgorithm(algorithm))
		{
			// The flag is set after construction, so every returned generic editor re-configures
			// its algorithm whenever a parameter changes.
			auto* controller = new DefaultAlgorithmController(algorithm, "", false, false);
			controller->setConfigureOnChanged(true);
			return controller;
		}
		return nullptr;
	}
}
