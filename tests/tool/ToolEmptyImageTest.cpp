#include "ToolFixture.h"

#include "support/EmptyImages.h"

#include <filesystem>

namespace Velquari::Tool::Testing
{
	// A file's image without samples reaches each step as it is (its description is sound): the step
	// refuses it at once with what it got, the run fails and writes nothing.
	TEST_F(ToolTest, EveryStepOfRunRefusesAFilesImageWithoutSamples)
	{
		using namespace Velquari::Testing;
		const struct
		{
			const char* id;
			const char* category;
		} steps[] = {{"ChannelDataFilter", "ChannelDataFilterAlgorithm"},
		             {"ChannelDataRemapping", "ChannelDataRemappingAlgorithm"},
		             {"IqDemodulation", "IqDemodulationAlgorithm"},
		             {"EnvelopeDetection", "EnvelopeDetectionAlgorithm"},
		             {"LogCompression", "LogCompressionAlgorithm"},
		             {"Beamforming", "BeamformingAlgorithm"}};
		for (const StepPixelType& type : kStepPixelTypes)
			for (const EmptyShape& shape : kEmptyShapesInAFile)
			{
				auto set = smallChannelData({0, 5});
				set->get(0)->assign(emptyMemImage(shape, type.code));
				const std::string input = writeSet(*set, "empty.qxf");
				for (const auto& step : steps)
				{
					SCOPED_TRACE(std::string(step.id) + ", " + type.name + ", " + extentsText(shape));
					const std::string output = scratch.file("out.qxf");
					const RunResult r = velquari({"run", step.id, "--input", input, "--output", output});
					const std::string refusal =
					    "[ERROR] " + std::string(step.category) + ": " + noSamplesMessage(shape, type) + "\n";
					EXPECT_EQ(r.exitCode, 1) << r.err;
					EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
					EXPECT_FALSE(std::filesystem::exists(output));
				}
			}
	}
}
