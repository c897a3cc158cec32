#include "ToolFixture.h"

#include "support/EmptyImages.h"

#include <filesystem>

namespace Velquari::Tool::Testing
{
	struct EmptyImageStep
	{
		const char* id;
		const char* category;
	};

	class ToolEmptyImageTest : public ToolTest, public ::testing::WithParamInterface<EmptyImageStep>
	{
	};

	// A file's image without samples reaches each step as it is (its description is sound): the step
	// refuses it at once with what it got, the run fails and writes nothing.
	TEST_P(ToolEmptyImageTest, TheStepOfARunRefusesAFilesImageWithoutSamples)
	{
		using namespace Velquari::Testing;
		const EmptyImageStep& step = GetParam();
		for (const StepPixelType& type : kStepPixelTypes)
			for (const EmptyShape& shape : kEmptyShapesInAFile)
			{
				SCOPED_TRACE(std::string(type.name) + ", " + extentsText(shape));
				auto set = smallChannelData({0, 5});
				set->get(0)->assign(emptyMemImage(shape, type.code));
				const std::string input = writeSet(*set, "empty.qxf");
				const std::string output = scratch.file("out.qxf");
				const RunResult r = velquari({"run", step.id, "--input", input, "--output", output});
				const std::string refusal = "[ERROR] " + std::string(step.category) + ": " + noSamplesMessage(shape, type) + "\n";
				EXPECT_EQ(r.exitCode, 1) << r.err;
				EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
				EXPECT_FALSE(std::filesystem::exists(output));
			}
	}

	// One test per step, so that each stays well inside a test's ceiling on a loaded machine.
	INSTANTIATE_TEST_SUITE_P(Steps, ToolEmptyImageTest,
	                         ::testing::Values(EmptyImageStep{"ChannelDataFilter", "ChannelDataFilterAlgorithm"},
	                                           EmptyImageStep{"ChannelDataRemapping", "ChannelDataRemappingAlgorithm"},
	                                           EmptyImageStep{"IqDemodulation", "IqDemodulationAlgorithm"},
	                                           EmptyImageStep{"EnvelopeDetection", "EnvelopeDetectionAlgorithm"},
	                                           EmptyImageStep{"LogCompression", "LogCompressionAlgorithm"},
	                                           EmptyImageStep{"Beamforming", "BeamformingAlgorithm"}),
	                         [](const ::testing::TestParamInfo<EmptyImageStep>& info) { return std::string(info.param.id); });
}
