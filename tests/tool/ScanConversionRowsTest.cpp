#include "ScanConversionRows.h"
#include "ToolError.h"
#include "ToolFixture.h"

#include "model/AcquisitionSequence.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velquari::Tool::Testing
{
	namespace
	{
		/// Whether scan conversion takes the frame of `geometry` beamformed into `rows` rows 256 wide,
		/// of which envelope detection keeps every fourth: rows depth / (rows - 1) apart, output
		/// pixels that fine over the frame's bounds, at most 256 of them per pixel kept (or 65536 in
		/// all), at most 65536 on an axis.
		bool scanConversionTakes(const FrameGeometry& geometry, int rows)
		{
			const double spacing = geometry.depth() / (rows - 1);
			const double width = std::ceil(geometry.bounds().width() / spacing);
			const double height = std::ceil(geometry.bounds().height() / spacing);
			const double kept = 256.0 * std::ceil(rows / 4.0);
			return width <= 65536 && height <= 65536 && width * height <= std::max(65536.0, 256 * kept);
		}
	}

	// The rows allowed are those the scan conversion takes: every count up to the largest, and not
	// one more.
	TEST(ScanConversionRows, TheMostRowsAllowedAreTheLastTheScanConversionTakes)
	{
		struct Case
		{
			const char* name;
			US::FrameAcquisition acquisition;
		};
		const std::vector<Case> cases = {
		    {"the built-in 40 mm frame", linearPlaneWaveAcquisition(128, 40, 0.3, 11)},
		    {"a frame 38 mm wide and 5 mm deep", linearPlaneWaveAcquisition(128, 5, 0.1, 3)},
		    {"a frame 80 mm deep", linearPlaneWaveAcquisition(128, 80, 0.3, 11)},
		    {"a narrow frame 20 mm deep", linearPlaneWaveAcquisition(32, 20, 0.1, 3)},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const FrameGeometry* geometry = c.acquisition.frameGeometry().frameGeometry();
			ASSERT_NE(geometry, nullptr);
			int firstRefused = 2;
			while (firstRefused <= 65536 && scanConversionTakes(*geometry, firstRefused))
				++firstRefused;
			const std::optional<int> most = mostScanConvertibleRows(*geometry, 256, 4);
			if (firstRefused > 65536)
			{
				EXPECT_EQ(most, std::nullopt);
				continue;
			}
			ASSERT_TRUE(most.has_value());
			EXPECT_EQ(*most, firstRefused - 1);
			EXPECT_TRUE(scanConversionTakes(*geometry, *most));
			EXPECT_FALSE(scanConversionTakes(*geometry, *most + 1));
		}
		// What the stream refuses first, as the scan conversion refused the frames of 12756 and 1944
		// rows and took those of 12755 and 1943.
		EXPECT_EQ(mostScanConvertibleRows(*cases[0].acquisition.frameGeometry().frameGeometry(), 256, 4), 12755);
		EXPECT_EQ(mostScanConvertibleRows(*cases[1].acquisition.frameGeometry().frameGeometry(), 256, 4), 1943);
	}

	TEST(ScanConversionRows, RowsAreCheckedAgainstEveryAcquisitionOfTheSequence)
	{
		const US::AcquisitionSequence sequence(
		    {linearPlaneWaveAcquisition(128, 40, 0.3, 11), linearPlaneWaveAcquisition(128, 5, 0.1, 3)});
		EXPECT_NO_THROW(checkScanConvertibleRows(std::nullopt, sequence, 256, 4));
		EXPECT_NO_THROW(checkScanConvertibleRows(1943, sequence, 256, 4));
		try
		{
			checkScanConvertibleRows(1944, sequence, 256, 4);
			ADD_FAILURE() << "1944 rows were not refused";
		}
		catch (const ToolError& e)
		{
			EXPECT_EQ(e.code(), BadArguments);
			EXPECT_STREQ(e.what(), "--rows: 1944 is more than the stream's frame geometry allows for scan conversion "
			                       "(at most 256 output pixels per beamformed pixel): give at most 1943");
		}
	}
}
