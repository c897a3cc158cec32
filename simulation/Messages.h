#pragma once

// Fixed messages of the simulated stream (category "SimulatedChannelDataStream"), as fmt format strings.
namespace Velquari::US::Simulation::messages
{
	constexpr const char* noFrameAcquisition = "AcquisitionSequence must contain at least one FrameAcquisition";
	constexpr const char* noEvents = "FrameAcquisition {} has no events";
	constexpr const char* inconsistentEvents = "FrameAcquisition has inconsistencies among the events";
	constexpr const char* simusFailed = "SIMUS simulation failed, falling back to simple echos";
	constexpr const char* invalidFrequencies =
	    "Invalid frequency configuration: receiveSamplingFrequency {}, pulseFrequency {}";

	constexpr const char* invalidFrameRate = "Target frame rate {} is not a number above 0; keeping {} frames per second";
	constexpr const char* unsupportedPixelType =
	    "Pixel type {} cannot hold simulated channel data (integer and float types can); keeping {}";
	constexpr const char* noSamples =
	    "FrameAcquisition {} gives no frames: its first event has {} receiving elements and {} samples "
	    "(receive sampling frequency times end time)";
	constexpr const char* simusEchoShape =
	    "SIMUS echoes of FrameAcquisition {} have {} x {} x {} samples with {} channels; expected {} channels x any "
	    "samples x {} events with 1 channel";
	constexpr const char* tooManyEchoPulses =
	    "FrameAcquisition {} needs {} echo pulse locations, more than the {} the stream builds: it gets no simple echos";
	constexpr const char* frameFailed = "Building the simulated frames failed: {}";
	constexpr const char* emissionFailed = "A receiver of the simulated frames failed: {}";
}
