#pragma once

#include <velquari/Lib/AlgorithmController.h>

namespace Velquari::US
{
	/// Chooses the GUI controller of an algorithm the plug-in created: the simulated stream's panel
	/// for the I/O algorithm that opens it; the stream executor's panel for the stream executor; the host's generic parameter editor, re-configuring on every edit,
	/// for the processing algorithms; none for anything else.
	class QuorvaneControllerFactory : public AlgorithmControllerFactory
	{
	public:
		QuorvaneControllerFactory();
		~QuorvaneControllerFactory() override;

		/// A new controller owned by the caller, or null (also for a null algorithm).
		AlgorithmController* createController(Algorithm* algorithm) const override;
	};
}
