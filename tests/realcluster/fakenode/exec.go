package main

// The kubelet's exec endpoint, served with the upstream streaming server
// (k8s.io/cri-streaming, which the kubelet itself builds on): the API server
// calls /exec/<namespace>/<pod>/<container>?command=...; the agent asks the
// streaming server for the request's URL, as the kubelet asks its container
// runtime, and hands the connection to it. The command runs as a child
// process of the agent in a scratch directory of the pod, on a
// pseudo-terminal when tty=1, as kube-sim runs it.

import (
	"context"
	"errors"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"

	"golang.org/x/sys/unix"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	runtimeapi "k8s.io/cri-api/pkg/apis/runtime/v1"
	"k8s.io/cri-streaming/pkg/streaming"
	"k8s.io/cri-streaming/pkg/streaming/remotecommand"
)

type execRuntime struct {
	a    *agent
	root string

	mu      sync.Mutex
	running map[string]map[*exec.Cmd]bool // pod key -> commands
}

func newExecServer(a *agent, root string) (streaming.Server, *execRuntime, error) {
	rt := &execRuntime{a: a, root: root, running: map[string]map[*exec.Cmd]bool{}}
	config := streaming.DefaultConfig
	// Only the URL's path matters: the agent serves it in process.
	config.Addr = "127.0.0.1:0"
	config.BaseURL = &url.URL{Scheme: "http", Host: "streaming.local", Path: "/cri/"}
	server, err := streaming.NewServer(config, rt)
	return server, rt, err
}

// serveExec answers the API server's /exec/<namespace>/<pod>/<container>.
func (a *agent) serveExec(w http.ResponseWriter, r *http.Request) {
	parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/exec/"), "/")
	if len(parts) < 3 {
		http.Error(w, "expected /exec/<namespace>/<pod>/<container>", http.StatusBadRequest)
		return
	}
	namespace, name, container := parts[0], parts[1], parts[2]
	opts, err := remotecommand.NewOptions(r)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	command := r.URL.Query()["command"]
	if len(command) == 0 {
		http.Error(w, "you must specify a command", http.StatusBadRequest)
		return
	}
	pod, err := a.client.CoreV1().Pods(namespace).Get(r.Context(), name, metav1.GetOptions{})
	if err != nil {
		code := http.StatusInternalServerError
		if apierrors.IsNotFound(err) {
			code = http.StatusNotFound
		}
		http.Error(w, err.Error(), code)
		return
	}
	if !containerRunning(pod, container) {
		http.Error(w, fmt.Sprintf("container %s is not running in pod %s", container, name), http.StatusBadRequest)
		return
	}
	answer, err := a.streams.GetExec(&runtimeapi.ExecRequest{
		ContainerId: namespace + "/" + name + "/" + container, Cmd: command,
		Tty: opts.TTY, Stdin: opts.Stdin, Stdout: opts.Stdout, Stderr: opts.Stderr,
	})
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	target, err := url.Parse(answer.Url)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	// The kubelet proxies the connection to the URL; the agent hands the
	// request to the streaming server itself, upgrade headers and all.
	inner := r.Clone(r.Context())
	inner.URL.Path, inner.URL.RawPath, inner.RequestURI = target.Path, "", target.RequestURI()
	a.streams.ServeHTTP(w, inner)
}

func containerRunning(pod *corev1.Pod, container string) bool {
	if pod.DeletionTimestamp != nil || pod.Status.Phase != corev1.PodRunning {
		return false
	}
	for _, cs := range pod.Status.ContainerStatuses {
		if cs.Name == container {
			return cs.State.Running != nil
		}
	}
	return false
}

type exitError struct {
	err  error
	code int
}

// These make it the ExitError of k8s.io/utils/exec, which the streaming
// server reports as the command's exit code.
func (e exitError) Error() string   { return e.err.Error() }
func (e exitError) String() string  { return e.err.Error() }
func (e exitError) Exited() bool    { return true }
func (e exitError) ExitStatus() int { return e.code }

func (rt *execRuntime) Exec(ctx context.Context, containerID string, cmd []string, in io.Reader,
	out, errOut io.WriteCloser, tty bool, resize <-chan remotecommand.TerminalSize) error {
	parts := strings.SplitN(containerID, "/", 3)
	if len(parts) != 3 {
		return fmt.Errorf("unknown container %q", containerID)
	}
	podKey := parts[0] + "/" + parts[1]
	dir := filepath.Join(rt.root, parts[0], parts[1])
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	c := exec.Command(cmd[0], cmd[1:]...)
	c.Dir = dir
	c.Env = []string{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir,
		"HOSTNAME=" + parts[1]}
	if tty {
		c.Env = append(c.Env, "TERM=xterm")
	}
	rt.track(podKey, c, true)
	defer rt.track(podKey, c, false)

	var err error
	if tty {
		err = runOnTerminal(ctx, c, in, out, resize)
	} else {
		err = runPiped(ctx, c, in, out, errOut)
	}
	var exited *exec.ExitError
	if errors.As(err, &exited) {
		code := exited.ExitCode()
		if code < 0 {
			code = 128 + int(exited.Sys().(syscall.WaitStatus).Signal())
		}
		if code == 0 {
			return nil
		}
		return exitError{err, code}
	}
	return err
}

func (rt *execRuntime) track(podKey string, c *exec.Cmd, add bool) {
	rt.mu.Lock()
	defer rt.mu.Unlock()
	if add {
		if rt.running[podKey] == nil {
			rt.running[podKey] = map[*exec.Cmd]bool{}
		}
		rt.running[podKey][c] = true
		return
	}
	delete(rt.running[podKey], c)
	if len(rt.running[podKey]) == 0 {
		delete(rt.running, podKey)
	}
}

// killPod ends the commands running in a pod that is gone, as the
// container's end ends them.
func (rt *execRuntime) killPod(podKey string) {
	rt.mu.Lock()
	defer rt.mu.Unlock()
	for c := range rt.running[podKey] {
		if c.Process != nil {
			_ = syscall.Kill(-c.Process.Pid, syscall.SIGKILL)
		}
	}
	_ = os.RemoveAll(filepath.Join(rt.root, podKey))
}

// killAll ends every command still running, when the agent stops.
func (rt *execRuntime) killAll() {
	rt.mu.Lock()
	pods := make([]string, 0, len(rt.running))
	for podKey := range rt.running {
		pods = append(pods, podKey)
	}
	rt.mu.Unlock()
	for _, podKey := range pods {
		rt.killPod(podKey)
	}
}

func runPiped(ctx context.Context, c *exec.Cmd, in io.Reader, out, errOut io.WriteCloser) error {
	c.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
	if out != nil {
		c.Stdout = out
	}
	if errOut != nil {
		c.Stderr = errOut
	}
	var stdin io.WriteCloser
	if in != nil {
		pipe, err := c.StdinPipe()
		if err != nil {
			return err
		}
		stdin = pipe
	}
	if err := c.Start(); err != nil {
		return err
	}
	if stdin != nil {
		go func() {
			_, _ = io.Copy(stdin, in)
			_ = stdin.Close()
		}()
	}
	stop := killOnDone(ctx, c)
	defer stop()
	return c.Wait()
}

func killOnDone(ctx context.Context, c *exec.Cmd) func() {
	done := make(chan struct{})
	go func() {
		select {
		case <-ctx.Done():
			_ = syscall.Kill(-c.Process.Pid, syscall.SIGKILL)
		case <-done:
		}
	}()
	return func() { close(done) }
}

// openTerminal: a pseudo-terminal pair from /dev/ptmx.
func openTerminal() (*os.File, *os.File, error) {
	master, err := os.OpenFile("/dev/ptmx", os.O_RDWR|syscall.O_NOCTTY|syscall.O_CLOEXEC, 0)
	if err != nil {
		return nil, nil, err
	}
	unlock := 0
	if _, _, e := unix.Syscall(unix.SYS_IOCTL, master.Fd(), unix.TIOCSPTLCK, uintptr(unsafe.Pointer(&unlock))); e != 0 {
		master.Close()
		return nil, nil, e
	}
	n, err := unix.IoctlGetInt(int(master.Fd()), unix.TIOCGPTN)
	if err != nil {
		master.Close()
		return nil, nil, err
	}
	slave, err := os.OpenFile(fmt.Sprintf("/dev/pts/%d", n), os.O_RDWR|syscall.O_NOCTTY, 0)
	if err != nil {
		master.Close()
		return nil, nil, err
	}
	return master, slave, nil
}

func runOnTerminal(ctx context.Context, c *exec.Cmd, in io.Reader, out io.WriteCloser,
	resize <-chan remotecommand.TerminalSize) error {
	master, slave, err := openTerminal()
	if err != nil {
		return err
	}
	defer master.Close()
	c.Stdin, c.Stdout, c.Stderr = slave, slave, slave
	c.SysProcAttr = &syscall.SysProcAttr{Setsid: true, Setctty: true, Ctty: 0}
	err = c.Start()
	slave.Close()
	if err != nil {
		return err
	}
	stop := killOnDone(ctx, c)
	defer stop()
	go func() {
		for size := range resize {
			_ = unix.IoctlSetWinsize(int(master.Fd()), unix.TIOCSWINSZ,
				&unix.Winsize{Row: size.Height, Col: size.Width})
		}
	}()
	if in != nil {
		go func() { _, _ = io.Copy(master, in) }()
	}
	copied := make(chan struct{})
	go func() {
		if out != nil {
			_, _ = io.Copy(out, master) // ends with EIO once the last writer closes
		}
		close(copied)
	}()
	err = c.Wait()
	select {
	case <-copied:
	case <-time.After(2 * time.Second):
	}
	return err
}

func (rt *execRuntime) Attach(context.Context, string, io.Reader, io.WriteCloser, io.WriteCloser, bool,
	<-chan remotecommand.TerminalSize) error {
	return errors.New("attach is not served by this node")
}

func (rt *execRuntime) PortForward(context.Context, string, int32, io.ReadWriteCloser) error {
	return errors.New("port forwarding is not served by this node")
}
