// The four kernel modules as the runtime knows them after the library loaded: each under its own
// name, with its kernels named in full (they live in Velquari::US::GPU).
#include <velquari/CUDA/ModuleRegistration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Velquari::US::GPU
{
	namespace
	{
		// Types form the outer loop and axes 0 to 2 the inner one. Two types therefore give six
		// names, the three axes of the first type followed by those of the second.
		std::vector<std::string> withAxes(const std::string& kernel, const std::vector<std::string>& types)
		{
			std::vector<std::string> names;
			for (const std::string& type : types)
				for (int axis = 0; axis < 3; ++axis)
					names.push_back("Velquari::US::GPU::" + kernel + "<" + type + ", " + std::to_string(axis) + ">");
			return names;
		}

		TEST(KernelModulesTest, everyModuleIsRegisteredUnderItsNameWithItsKernelsInFull)
		{
			struct Module
			{
				std::string name;
				std::vector<std::string> kernels;
			};
			// Each kernel list is compared as a vector, so both the names and their order must
			// match.
			const Module expected[] = {
			    {"beamforming",
			     {"Velquari::US::GPU::beamformingKernel<short>", "Velquari::US::GPU::beamformingKernel<float>",
			      "Velquari::US::GPU::beamformingKernel<short2>", "Velquari::US::GPU::beamformingKernel<float2>",
			      "thrust::EmptyKernel", "thrust::uninitialized_fill<Velquari::US::GPU::EventInfo>",
			      "thrust::uninitialized_fill<float3>"}},
			    {"1-D convolution",
			     withAxes("convolutionFilterKernel1D", {"char, float", "unsigned char, float", "short, float",
			                                            "unsigned short, float", "int, float", "unsigned int, float",
			                                            "float, float"})},
			    {"IQ demodulation", withAxes("demodulationKernel", {"short, short", "float, float"})},
			    {"channel remapping",
			     {"Velquari::US::GPU::mapChannelsAndTransposeKernel<short>",
			      "Velquari::US::GPU::mapChannelsAndTransposeKernel<float>",
			      "Velquari::US::GPU::mapChannelsAndTransposeKernel<short2>",
			      "Velquari::US::GPU::mapChannelsAndTransposeKernel<float2>"}},
			};
			const auto modules = CUDA::registeredModules();
			for (const Module& m : expected)
			{
				// Modules are looked up by name, so the order of the registry does not matter and
				// modules not listed here are ignored.
				const auto found = std::find_if(modules.begin(), modules.end(),
				                                [&](const CUDA::RegisteredModule& r) { return r.name == m.name; });
				ASSERT_NE(found, modules.end()) << m.name;
				EXPECT_EQ(found->kernels, m.kernels) << m.name;
			}
			// Seven sample types times three axes give the 21 convolution kernels.
			EXPECT_EQ(expected[1].kernels.size(), 21u);
		}
	}
}
