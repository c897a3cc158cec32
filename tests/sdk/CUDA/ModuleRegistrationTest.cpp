/*
 * Checks the registry of kernel modules. A module built into the test library is present with its
 * kernels in order. Each ModuleRegistration object adds its module to the end of registeredModules
 * while it lives and removes it when destroyed. Two modules of one name stay separate entries.
 */
#include <velquari/CUDA/ModuleRegistration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Velquari::CUDA
{
	namespace
	{
		// Names only, in registry order, for comparing whole lists.
		std::vector<std::string> moduleNames()
		{
			std::vector<std::string> names;
			for (const auto& m : registeredModules())
				names.push_back(m.name);
			return names;
		}

		TEST(ModuleRegistrationTest, aModuleOfTheLibraryIsRegisteredWhenItLoads)
		{
			const auto modules = registeredModules();
			const auto it = std::find_if(modules.begin(), modules.end(), [](const auto& m) { return m.name == "testKernels"; });
			ASSERT_NE(it, modules.end());
			EXPECT_EQ(it->kernels,
			          (std::vector<std::string>{"saxpyKernel", "countKernel", "recordKernel", "sumComponentsKernel",
			                                    "addKernel"}));
		}

		TEST(ModuleRegistrationTest, modulesAreListedInRegistrationOrderAndLeaveInReverse)
		{
			const std::vector<std::string> before = moduleNames();
			// The modules registered before the test, the library's own among them, followed by
			// the names the step expects.
			auto expect = [&](std::vector<std::string> added) {
				std::vector<std::string> expected = before;
				expected.insert(expected.end(), added.begin(), added.end());
				return expected;
			};
			// Popping from the back destroys the newest registration first.
			std::vector<std::unique_ptr<ModuleRegistration>> stack;
			stack.push_back(std::make_unique<ModuleRegistration>("beamforming", std::vector<std::string>{"k1", "k2"}));
			stack.push_back(std::make_unique<ModuleRegistration>("convolution", std::vector<std::string>{}));
			stack.push_back(std::make_unique<ModuleRegistration>("demodulation", std::vector<std::string>{"k3"}));
			EXPECT_EQ(moduleNames(), expect({"beamforming", "convolution", "demodulation"}));
			EXPECT_EQ(registeredModules()[before.size()].kernels, (std::vector<std::string>{"k1", "k2"}));

			stack.pop_back();
			EXPECT_EQ(moduleNames(), expect({"beamforming", "convolution"}));
			stack.pop_back();
			stack.pop_back();
			EXPECT_EQ(moduleNames(), before);
		}

		TEST(ModuleRegistrationTest, twoModulesOfOneNameAreKeptApart)
		{
			const std::size_t before = registeredModules().size();
			auto first = std::make_unique<ModuleRegistration>("twin", std::vector<std::string>{"a"});
			{
				ModuleRegistration second("twin", {"b"});
				EXPECT_EQ(registeredModules().size(), before + 2);
			}
			const auto modules = registeredModules();
			ASSERT_EQ(modules.size(), before + 1);
			// Removal goes by registration object, not by name, so only the entry with kernel b
			// went.
			EXPECT_EQ(modules.back().kernels, std::vector<std::string>{"a"}) << "the second one left, not the first";
		}
	}
}
