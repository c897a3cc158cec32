#pragma once

#include <velquari/Lib/AlgorithmFactory.h>

namespace Velquari::US
{
	/// Offers the plug-in's algorithms to the host under the factory name "Quorvane": each is
	/// known by "Quorvane." + its id and shown under its menu path, whose last ";"-part is the
	/// display name by which stream executors find it.
	class QuorvaneAlgorithmFactory : public AlgorithmFactory
	{
	public:
		static constexpr const char* factoryName = "Quorvane";

		/// Registers every algorithm, in menu order; the table is complete once this returns.
		QuorvaneAlgorithmFactory();
		~QuorvaneAlgorithmFactory() override;
	};
}
