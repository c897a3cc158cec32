// SimulatedChannelDataAddWaveforms.comp: adds pulses to simulated channel data.
//
// One invocation per (channel x, event y) of the frame adds, for each of its pulses that has a
// start sample, the pulse's samples to its trace along the height (fast-time) axis from that start
// on: pulse sample n goes to frame sample start + n, only where 0 <= start + n < frame height. A
// start before sample 0 therefore adds the pulse's tail. All other samples stay as they are.
// Integer frames take the sum rounded to the nearest integer (halves away from zero) and clamped to
// the sample type's range, pulse after pulse; float frames take the float sum.
//
// Inputs
//   u_channelData      the frame, read-write: channels on x, fast-time samples on y, events on z
//                      (a 3-D image when LAYERED is 1, else 2-D with one event)
//   u_channelDataSize  ivec3  frame width, height, depth
//   u_pulse            r32f image2D, read-only: the pulse, u_pulseLength x 1 samples
//   u_pulseLength      int    pulse samples
//   u_numPulses        ivec3  (pulses per channel and event P, channel count R, event count N)
//   _pulseLocations    int32 start samples: entry (x + y * R) * P + p is pulse p of channel x in
//                      event y; -2147483648 means no pulse
//   u_pulseRange       ivec2  the pulses [first, end) of each trace that this dispatch adds
//   u_sampleRange      ivec2  the pulse samples [first, end) that this dispatch adds
//
// Software renderers end a shader's loops after a fixed number of iterations in total (about 65535
// on llvmpipe), silently, so one invocation must not loop over all pulses of a long list: the host
// splits the pulses and the pulse samples over dispatches, each bounded well below that.
// Defines (the host sets them for the frame's pixel type; float frames by default)
//   CHANNEL_DATA_FORMAT  image format of the frame (r32f, r16i, r8ui, ...)
//   CHANNEL_DATA_IMAGE   image type of the frame (image3D, iimage2D, ...)
//   SAMPLE_VEC           vector type of its loads and stores (vec4, ivec4, uvec4)
//   INTEGER_SAMPLES      1 for integer frames, with SAMPLE_MIN and SAMPLE_MAX their range
//   LAYERED              1 for a 3-D frame
// Work groups of 8 x 8 invocations; dispatch ceil(R / 8) x ceil(N / 8) x 1 groups.
#version 450 core

#ifndef CHANNEL_DATA_FORMAT
#define CHANNEL_DATA_FORMAT r32f
#define CHANNEL_DATA_IMAGE image3D
#define SAMPLE_VEC vec4
#define INTEGER_SAMPLES 0
#define LAYERED 1
#endif

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(CHANNEL_DATA_FORMAT) uniform restrict CHANNEL_DATA_IMAGE u_channelData;
layout(r32f) uniform restrict readonly image2D u_pulse;
uniform ivec3 u_channelDataSize;
uniform int u_pulseLength;
uniform ivec3 u_numPulses;
uniform ivec2 u_pulseRange;
uniform ivec2 u_sampleRange;

layout(std430) restrict readonly buffer _pulseLocations
{
	int pulseLocations[];
};

const int kNoPulse = int(0x80000000u);

#if LAYERED
#define FRAME_COORD(channel, row, event) ivec3(channel, row, event)
#else
#define FRAME_COORD(channel, row, event) ivec2(channel, row)
#endif

void addSample(int channel, int row, int event, float value)
{
	float sum = float(imageLoad(u_channelData, FRAME_COORD(channel, row, event)).x) + value;
#if INTEGER_SAMPLES
	sum = clamp(sign(sum) * floor(abs(sum) + 0.5), float(SAMPLE_MIN), float(SAMPLE_MAX));
#endif
	imageStore(u_channelData, FRAME_COORD(channel, row, event), SAMPLE_VEC(sum));
}

void main()
{
	int channel = int(gl_GlobalInvocationID.x);
	int event = int(gl_GlobalInvocationID.y);
	if (channel >= u_numPulses.y || event >= u_numPulses.z || channel >= u_channelDataSize.x ||
	    event >= u_channelDataSize.z)
		return;
	int samples = u_channelDataSize.y;
	uint first = (uint(channel) + uint(event) * uint(u_numPulses.y)) * uint(u_numPulses.x);
	int lastPulse = min(u_pulseRange.y, u_numPulses.x);
	for (int p = max(u_pulseRange.x, 0); p < lastPulse; ++p)
	{
		int start = pulseLocations[first + uint(p)];
		if (start == kNoPulse || start >= samples || start <= -u_pulseLength)
			continue;
		int end = min(min(u_pulseLength, u_sampleRange.y), samples - start);
		for (int n = max(max(0, -start), u_sampleRange.x); n < end; ++n)
			addSample(channel, start + n, event, imageLoad(u_pulse, ivec2(n, 0)).x);
	}
}
