#include "simulation/SimusContext.h"

#include <gtest/gtest.h>

namespace Velquari::US
{
	TEST(SimusContext, WithoutSimulatorYieldsNoEchoes)
	{
		SimusContext context;
		FrameAcquisition acquisition;
		EXPECT_EQ(context.simulate(acquisition, ChannelDataLayout(), {Eigen::Vector3d(0, 10, 0)}, {}, false), nullptr);
		EXPECT_TRUE(context.mutex().try_lock());
		context.mutex().unlock();
	}
}
