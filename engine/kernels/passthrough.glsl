// Copies its input; also the fallback of every pass without a pipeline of its own.
void passthrough_frag() {
    fragColor = texture(uSrc, vUV);
}
