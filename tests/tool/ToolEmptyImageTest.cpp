#include "ToolFixture.h"

#include <velquari/Lib/MemImage.h>

#include <filesystem>

namespace Velquari::Tool::Testing
{
	// A file's image without samples reaches each step as it is (its description is sound): the step
	// refuses it at once with what it got, the run fails and writes nothing.
	TEST_F(ToolTest, EveryStepOfRunRefusesAFilesImageWithoutSamples)
	{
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
		const struct
		{
			int pixelType;
			const char* name;
		} types[] = {{PixelType::Int16, "int16 (5122)"}, {PixelType::Float, "float (5126)"}};
		const Eigen::Vector3i shapes[] = {{0, 64, 3}, {16, 0, 3}, {16, 64, 0}};
		for (const auto& type : types)
			for (const Eigen::Vector3i& shape : shapes)
			{
				auto set = smallChannelData({0, 5});
				ImageDescriptor d(type.pixelType, shape.x(), shape.y(), shape.z());
				set->get(0)->assign(MemImage::create(d));
				const std::string input = writeSet(*set, "empty.qxf");
				for (const auto& step : steps)
				{
					SCOPED_TRACE(std::string(step.id) + ", " + type.name + ", " + std::to_string(shape.x()) + " x " +
					             std::to_string(shape.y()) + " x " + std::to_string(shape.z()));
					const std::string output = scratch.file("out.qxf");
					const RunResult r = velquari({"run", step.id, "--input", input, "--output", output});
					const std::string refusal = "[ERROR] " + std::string(step.category) + ": The image holds no samples (" +
					                            type.name + ", 1 channel, " + std::to_string(shape.x()) + " x " +
					                            std::to_string(shape.y()) + " x " + std::to_string(shape.z()) +
					                            " pixels, spacing 1 x 1 x 1 mm): a step needs at least 1 pixel along "
					                            "each axis and 1 channel\n";
					EXPECT_EQ(r.exitCode, 1) << r.err;
					EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
					EXPECT_FALSE(std::filesystem::exists(output));
				}
			}
	}
}
