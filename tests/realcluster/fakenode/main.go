// Command fakenode stands in for the kubelet of the test cluster's one node.
//
// It registers the node Ready and keeps it so (status and lease heartbeats),
// and plays the part of the container runtime for the pods bound to it: after
// a short delay a pod runs and is ready with an address of its own, a pod that
// may not restart completes, and a deleted pod is removed once its grace is
// over, as the kubelet does when the containers have stopped.
//
// It also serves the kubelet's container log endpoint, so the API server's
// pods/log reaches a node: each container's log is its two start-up lines,
// and a container that restarted keeps the log of its previous run. Its
// exec endpoint runs commands as child processes (exec.go), and the
// appliance's services answer on the addresses of their pods (appliance.go),
// so the API server's service proxy reaches them.
//
// Pods of the admission namespace get a local admission endpoint that allows
// everything on each of their container ports, so that a webhook registered
// for their service is really called by the API server.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	coordinationv1 "k8s.io/api/coordination/v1"
	corev1 "k8s.io/api/core/v1"
	apierrors "k8s.io/apimachinery/pkg/api/errors"
	"k8s.io/apimachinery/pkg/api/resource"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/fields"
	"k8s.io/client-go/informers"
	"k8s.io/client-go/kubernetes"
	"k8s.io/client-go/tools/cache"
	"k8s.io/client-go/tools/clientcmd"
	"k8s.io/client-go/util/retry"
	"k8s.io/cri-streaming/pkg/streaming"
)

type agent struct {
	client     kubernetes.Interface
	node       string
	nodeIP     string
	readyDelay time.Duration

	admissionNamespace string
	admissionCert      *tls.Certificate
	admissionPort      int32

	mu      sync.Mutex
	nextIP  int
	podIPs  map[string]string // namespace/name -> address
	pending map[string]bool   // pods whose start is already scheduled
	servers map[string][]*http.Server
	// The log of a container's previous run, and a current log other than
	// the start-up lines, by namespace/pod/container.
	previousLogs map[string][]string
	currentLogs  map[string][]string

	pods      cache.SharedIndexInformer
	services  cache.SharedIndexInformer
	appliance *appliance
	streams   streaming.Server
	execs     *execRuntime
	scanners  *scanners
}

func main() {
	kubeconfig := flag.String("kubeconfig", "", "kubeconfig of the cluster")
	node := flag.String("node-name", "tarnwick-node", "name of the node to register")
	nodeIP := flag.String("node-ip", "10.244.0.1", "the node's internal address")
	podPrefix := flag.String("pod-prefix", "10.244.0.", "pods get <prefix>N, N from 2 to 254")
	readyDelay := flag.Duration("ready-delay", 300*time.Millisecond, "time from binding until a pod is ready")
	admissionNS := flag.String("admission-namespace", "", "pods of this namespace serve an allow-all admission endpoint")
	certFile := flag.String("admission-cert", "", "serving certificate of the admission endpoint")
	keyFile := flag.String("admission-key", "", "its key")
	admissionPort := flag.Int("admission-port", 5000, "port served besides the pods' declared ones")
	kubeletCert := flag.String("kubelet-cert", "", "serving certificate of the kubelet endpoint (none: not served)")
	kubeletKey := flag.String("kubelet-key", "", "its key")
	kubeletClientCA := flag.String("kubelet-client-ca", "", "authority of the API server's client certificate")
	stateDir := flag.String("state-dir", "", "where the appliance's services keep appliance.json and read control.json")
	dekKeys := flag.Int("dek-keys", 2, "keys in the crypto service's own key set")
	execDir := flag.String("exec-dir", os.TempDir()+"/fakenode-exec", "scratch directories of exec'd commands")
	flag.Parse()

	config, err := clientcmd.BuildConfigFromFlags("", *kubeconfig)
	if err != nil {
		log.Fatalf("fakenode: reading kubeconfig: %v", err)
	}
	config.UserAgent = "fakenode"
	client, err := kubernetes.NewForConfig(config)
	if err != nil {
		log.Fatalf("fakenode: %v", err)
	}
	a := &agent{
		client: client, node: *node, nodeIP: *nodeIP, readyDelay: *readyDelay,
		admissionNamespace: *admissionNS, admissionPort: int32(*admissionPort), nextIP: 2,
		podIPs: map[string]string{}, pending: map[string]bool{}, servers: map[string][]*http.Server{},
		previousLogs: map[string][]string{}, currentLogs: map[string][]string{}, scanners: newScanners(),
	}
	if a.appliance, err = newAppliance(a, *stateDir, *dekKeys); err != nil {
		log.Fatalf("fakenode: appliance services: %v", err)
	}
	if a.streams, a.execs, err = newExecServer(a, *execDir); err != nil {
		log.Fatalf("fakenode: streaming server: %v", err)
	}
	podPrefixValue = *podPrefix
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatalf("fakenode: admission certificate: %v", err)
		}
		a.admissionCert = &cert
	}

	ctx, cancel := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer cancel()
	if *kubeletCert != "" {
		if err := a.serveKubelet(ctx, *kubeletCert, *kubeletKey, *kubeletClientCA); err != nil {
			log.Fatalf("fakenode: kubelet endpoint: %v", err)
		}
	}
	go a.appliance.followControl(ctx)
	if err := a.register(ctx); err != nil {
		log.Fatalf("fakenode: registering node %s: %v", a.node, err)
	}
	go a.heartbeat(ctx)

	factory := informers.NewSharedInformerFactoryWithOptions(client, 0,
		informers.WithTweakListOptions(func(o *metav1.ListOptions) {
			o.FieldSelector = fields.OneTermEqualSelector("spec.nodeName", a.node).String()
		}))
	pods := factory.Core().V1().Pods().Informer()
	a.pods = pods
	everywhere := informers.NewSharedInformerFactory(client, 0)
	a.services = everywhere.Core().V1().Services().Informer()
	a.appliance.watchServices(a.services)
	_, _ = pods.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc:    func(obj interface{}) { a.sync(ctx, obj.(*corev1.Pod)) },
		UpdateFunc: func(_, obj interface{}) { a.sync(ctx, obj.(*corev1.Pod)) },
		DeleteFunc: func(obj interface{}) {
			if tombstone, ok := obj.(cache.DeletedFinalStateUnknown); ok {
				obj = tombstone.Obj
			}
			if pod, ok := obj.(*corev1.Pod); ok {
				a.forget(pod)
			}
		},
	})
	factory.Start(ctx.Done())
	everywhere.Start(ctx.Done())
	factory.WaitForCacheSync(ctx.Done())
	everywhere.WaitForCacheSync(ctx.Done())
	<-ctx.Done()
	a.scanners.stopAll()
	a.execs.killAll()
}

var podPrefixValue string

func (a *agent) register(ctx context.Context) error {
	node := &corev1.Node{
		ObjectMeta: metav1.ObjectMeta{
			Name: a.node,
			Labels: map[string]string{
				"kubernetes.io/hostname":                a.node,
				"kubernetes.io/os":                      "linux",
				"kubernetes.io/arch":                    "amd64",
				"node-role.kubernetes.io/control-plane": "true",
			},
		},
	}
	_, err := a.client.CoreV1().Nodes().Create(ctx, node, metav1.CreateOptions{})
	if err != nil && !apierrors.IsAlreadyExists(err) {
		return err
	}
	// The controllers annotate and taint a new node at once: a status
	// written over an older copy conflicts and is written again.
	return retry.RetryOnConflict(retry.DefaultBackoff, func() error {
		latest, err := a.client.CoreV1().Nodes().Get(ctx, a.node, metav1.GetOptions{})
		if err != nil {
			return err
		}
		return a.updateStatus(ctx, latest)
	})
}

func (a *agent) updateStatus(ctx context.Context, node *corev1.Node) error {
	now := metav1.Now()
	capacity := corev1.ResourceList{
		corev1.ResourceCPU:    resource.MustParse("4"),
		corev1.ResourceMemory: resource.MustParse("16Gi"),
		corev1.ResourcePods:   resource.MustParse("250"),
	}
	node = node.DeepCopy()
	node.Status.Capacity = capacity
	node.Status.Allocatable = capacity
	node.Status.Addresses = []corev1.NodeAddress{
		{Type: corev1.NodeInternalIP, Address: a.nodeIP},
		{Type: corev1.NodeHostName, Address: a.node},
	}
	node.Status.NodeInfo = corev1.NodeSystemInfo{
		KubeletVersion: "v1.36.3", OperatingSystem: "linux", Architecture: "amd64",
		ContainerRuntimeVersion: "containerd://2.0.0", OSImage: "fakenode",
	}
	condition := func(t corev1.NodeConditionType, s corev1.ConditionStatus, reason string) corev1.NodeCondition {
		transition := now
		for _, c := range node.Status.Conditions {
			if c.Type == t && c.Status == s {
				transition = c.LastTransitionTime
			}
		}
		return corev1.NodeCondition{Type: t, Status: s, Reason: reason, LastHeartbeatTime: now, LastTransitionTime: transition}
	}
	node.Status.Conditions = []corev1.NodeCondition{
		condition(corev1.NodeReady, corev1.ConditionTrue, "KubeletReady"),
		condition(corev1.NodeMemoryPressure, corev1.ConditionFalse, "KubeletHasSufficientMemory"),
		condition(corev1.NodeDiskPressure, corev1.ConditionFalse, "KubeletHasNoDiskPressure"),
		condition(corev1.NodePIDPressure, corev1.ConditionFalse, "KubeletHasSufficientPID"),
	}
	_, err := a.client.CoreV1().Nodes().UpdateStatus(ctx, node, metav1.UpdateOptions{})
	return err
}

// heartbeat keeps the node from being marked unreachable (and its pods
// evicted) by the node lifecycle controller.
func (a *agent) heartbeat(ctx context.Context) {
	ticker := time.NewTicker(10 * time.Second)
	defer ticker.Stop()
	for {
		if err := a.renewLease(ctx); err != nil && ctx.Err() == nil {
			log.Printf("fakenode: lease: %v", err)
		}
		select {
		case <-ctx.Done():
			return
		case <-ticker.C:
		}
		node, err := a.client.CoreV1().Nodes().Get(ctx, a.node, metav1.GetOptions{})
		if err == nil {
			err = a.updateStatus(ctx, node)
		}
		if err != nil && ctx.Err() == nil {
			log.Printf("fakenode: node status: %v", err)
		}
	}
}

func (a *agent) renewLease(ctx context.Context) error {
	leases := a.client.CoordinationV1().Leases(corev1.NamespaceNodeLease)
	now := metav1.NewMicroTime(time.Now())
	seconds := int32(40)
	lease, err := leases.Get(ctx, a.node, metav1.GetOptions{})
	if apierrors.IsNotFound(err) {
		_, err = leases.Create(ctx, &coordinationv1.Lease{
			ObjectMeta: metav1.ObjectMeta{Name: a.node},
			Spec: coordinationv1.LeaseSpec{
				HolderIdentity: &a.node, LeaseDurationSeconds: &seconds, RenewTime: &now,
			},
		}, metav1.CreateOptions{})
		return err
	}
	if err != nil {
		return err
	}
	lease.Spec.RenewTime = &now
	_, err = leases.Update(ctx, lease, metav1.UpdateOptions{})
	return err
}

func key(pod *corev1.Pod) string { return pod.Namespace + "/" + pod.Name }

func (a *agent) sync(ctx context.Context, pod *corev1.Pod) {
	if pod.DeletionTimestamp != nil {
		// The containers "stop" at once; the kubelet's final delete ends the
		// graceful deletion the API server started.
		a.scanners.gone(string(pod.UID))
		zero := int64(0)
		err := a.client.CoreV1().Pods(pod.Namespace).Delete(ctx, pod.Name, metav1.DeleteOptions{
			GracePeriodSeconds: &zero, Preconditions: &metav1.Preconditions{UID: &pod.UID},
		})
		if err != nil && !apierrors.IsNotFound(err) && !apierrors.IsConflict(err) {
			log.Printf("fakenode: deleting %s: %v", key(pod), err)
		}
		return
	}
	if pod.Status.Phase == corev1.PodRunning {
		a.appliance.reconcile(pod)
	}
	if pod.Status.Phase != corev1.PodPending && pod.Status.Phase != "" {
		return
	}
	a.mu.Lock()
	if a.pending[key(pod)] {
		a.mu.Unlock()
		return
	}
	a.pending[key(pod)] = true
	a.mu.Unlock()
	time.AfterFunc(a.readyDelay, func() { a.start(ctx, pod.Namespace, pod.Name) })
}

func (a *agent) allocate(pod *corev1.Pod) string {
	a.mu.Lock()
	defer a.mu.Unlock()
	if ip, ok := a.podIPs[key(pod)]; ok {
		return ip
	}
	used := map[string]bool{}
	for _, ip := range a.podIPs {
		used[ip] = true
	}
	for i := 0; i < 253; i++ {
		candidate := fmt.Sprintf("%s%d", podPrefixValue, a.nextIP)
		a.nextIP++
		if a.nextIP > 254 {
			a.nextIP = 2
		}
		if !used[candidate] {
			a.podIPs[key(pod)] = candidate
			return candidate
		}
	}
	return ""
}

func (a *agent) forget(pod *corev1.Pod) {
	a.mu.Lock()
	defer a.mu.Unlock()
	delete(a.podIPs, key(pod))
	delete(a.pending, key(pod))
	// Closing the servers drops the API server's kept-alive connections too:
	// a pod that is gone must not go on answering.
	for _, server := range a.servers[key(pod)] {
		_ = server.Close()
	}
	delete(a.servers, key(pod))
	for k := range a.previousLogs {
		if strings.HasPrefix(k, key(pod)+"/") {
			delete(a.previousLogs, k)
		}
	}
	for k := range a.currentLogs {
		if strings.HasPrefix(k, key(pod)+"/") {
			delete(a.currentLogs, k)
		}
	}
	go a.appliance.forget(key(pod))
	go a.scanners.gone(string(pod.UID))
	go a.execs.killPod(key(pod))
}

func (a *agent) start(ctx context.Context, namespace, name string) {
	pod, err := a.client.CoreV1().Pods(namespace).Get(ctx, name, metav1.GetOptions{})
	if err != nil || pod.DeletionTimestamp != nil || pod.Spec.NodeName != a.node {
		return
	}
	if reason, ok := pod.Annotations[UnreadyAnnotation]; ok && reason == "CrashLoopBackOff" {
		a.crash(ctx, pod)
		return
	} else if ok {
		a.stall(ctx, pod, reason)
		return
	}
	_, restarted := pod.Annotations[RestartOnceAnnotation]
	ip := a.allocate(pod)
	if namespace == a.admissionNamespace && a.admissionCert != nil {
		a.serveAdmission(pod, ip)
	}
	now := metav1.Now()
	finished := pod.Spec.RestartPolicy == corev1.RestartPolicyNever || pod.Spec.RestartPolicy == corev1.RestartPolicyOnFailure
	ready := corev1.ConditionTrue
	if finished {
		ready = corev1.ConditionFalse
	}
	status := &pod.Status
	status.HostIP = a.nodeIP
	status.HostIPs = []corev1.HostIP{{IP: a.nodeIP}}
	status.PodIP = ip
	status.PodIPs = []corev1.PodIP{{IP: ip}}
	status.StartTime = &now
	status.Phase = corev1.PodRunning
	if finished {
		status.Phase = corev1.PodSucceeded
	}
	status.Conditions = []corev1.PodCondition{
		{Type: corev1.PodScheduled, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.PodInitialized, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.ContainersReady, Status: ready, LastTransitionTime: now},
		{Type: corev1.PodReady, Status: ready, LastTransitionTime: now},
	}
	status.ContainerStatuses = nil
	for _, c := range pod.Spec.Containers {
		cs := corev1.ContainerStatus{
			Name: c.Name, Image: c.Image, ImageID: c.Image,
			ContainerID: fmt.Sprintf("containerd://%s-%s", pod.UID, c.Name),
			Ready:       !finished, Started: &[]bool{!finished}[0],
		}
		if finished {
			cs.State.Terminated = &corev1.ContainerStateTerminated{ExitCode: 0, Reason: "Completed", StartedAt: now, FinishedAt: now}
		} else {
			cs.State.Running = &corev1.ContainerStateRunning{StartedAt: now}
		}
		if restarted && !finished {
			// The first run ended with an error; this is the second.
			cs.RestartCount = 1
			cs.LastTerminationState.Terminated = &corev1.ContainerStateTerminated{
				ExitCode: 1, Reason: "Error", StartedAt: now, FinishedAt: now,
				ContainerID: fmt.Sprintf("containerd://%s-%s-0", pod.UID, c.Name)}
			a.setLogs(pod, c.Name, crashLines(c.Name, now.Time), nil)
		}
		status.ContainerStatuses = append(status.ContainerStatuses, cs)
	}
	updated, err := a.client.CoreV1().Pods(namespace).UpdateStatus(ctx, pod, metav1.UpdateOptions{})
	if err != nil {
		a.mu.Lock()
		delete(a.pending, key(pod))
		a.mu.Unlock()
		if apierrors.IsConflict(err) {
			time.AfterFunc(a.readyDelay, func() { a.start(ctx, namespace, name) })
		} else if !apierrors.IsNotFound(err) {
			log.Printf("fakenode: status of %s: %v", key(pod), err)
		}
		return
	}
	a.appliance.reconcile(updated)
	if !finished {
		a.scanners.started(updated)
	}
}

// RestartOnceAnnotation on a pod (through its template) makes each of its
// containers fail once and run again: one restart, and the log of the
// failed run kept as the previous log.
const RestartOnceAnnotation = "fakenode.test/restart-once"

func crashLines(container string, at time.Time) []string {
	stamp := at.UTC().Format(time.RFC3339)
	return []string{
		fmt.Sprintf(`{"level":"info","msg":"starting %s","ts":"%s"}`, container, stamp),
		fmt.Sprintf(`{"level":"error","msg":"%s exited with an error","ts":"%s"}`, container, stamp),
	}
}

// setLogs keeps a container's previous log and, when current is not nil,
// a current log other than the start-up lines.
func (a *agent) setLogs(pod *corev1.Pod, container string, previous, current []string) {
	a.mu.Lock()
	defer a.mu.Unlock()
	k := key(pod) + "/" + container
	a.previousLogs[k] = previous
	if current != nil {
		a.currentLogs[k] = current
	}
}

// crash: the containers start, fail and are restarted with back-off over
// and over (kube-sim's CrashLoopBackOff): running phase, not ready, one
// restart, the failed run's log as both the previous and the current log
// (the kubelet serves the last terminated run while the next one waits), a
// BackOff event per container.
func (a *agent) crash(ctx context.Context, pod *corev1.Pod) {
	now := metav1.Now()
	ip := a.allocate(pod)
	status := &pod.Status
	status.HostIP, status.HostIPs = a.nodeIP, []corev1.HostIP{{IP: a.nodeIP}}
	status.PodIP, status.PodIPs = ip, []corev1.PodIP{{IP: ip}}
	status.StartTime = &now
	status.Phase = corev1.PodRunning
	status.Conditions = []corev1.PodCondition{
		{Type: corev1.PodScheduled, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.PodInitialized, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.ContainersReady, Status: corev1.ConditionFalse, Reason: "ContainersNotReady", LastTransitionTime: now},
		{Type: corev1.PodReady, Status: corev1.ConditionFalse, Reason: "ContainersNotReady", LastTransitionTime: now},
	}
	status.ContainerStatuses = nil
	for _, c := range pod.Spec.Containers {
		status.ContainerStatuses = append(status.ContainerStatuses, corev1.ContainerStatus{
			Name: c.Name, Image: c.Image, ImageID: c.Image, RestartCount: 1, Started: &[]bool{false}[0],
			State: corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: "CrashLoopBackOff",
				Message: fmt.Sprintf("back-off 10s restarting failed container=%s pod=%s_%s(%s)", c.Name, pod.Name,
					pod.Namespace, pod.UID)}},
			LastTerminationState: corev1.ContainerState{Terminated: &corev1.ContainerStateTerminated{
				ExitCode: 1, Reason: "Error", StartedAt: now, FinishedAt: now,
				ContainerID: fmt.Sprintf("containerd://%s-%s-0", pod.UID, c.Name)}},
		})
		lines := crashLines(c.Name, now.Time)
		a.setLogs(pod, c.Name, lines, lines)
	}
	if _, err := a.client.CoreV1().Pods(pod.Namespace).UpdateStatus(ctx, pod, metav1.UpdateOptions{}); err != nil {
		a.mu.Lock()
		delete(a.pending, key(pod))
		a.mu.Unlock()
		if apierrors.IsConflict(err) {
			time.AfterFunc(a.readyDelay, func() { a.start(ctx, pod.Namespace, pod.Name) })
		} else if !apierrors.IsNotFound(err) {
			log.Printf("fakenode: status of %s: %v", key(pod), err)
		}
		return
	}
	for _, c := range pod.Spec.Containers {
		a.event(ctx, pod, "BackOff", corev1.EventTypeWarning,
			fmt.Sprintf("Back-off restarting failed container %s in pod %s_%s(%s)", c.Name, pod.Name, pod.Namespace, pod.UID))
	}
}

func (a *agent) event(ctx context.Context, pod *corev1.Pod, reason, kind, message string) {
	now := metav1.Now()
	_, err := a.client.CoreV1().Events(pod.Namespace).Create(ctx, &corev1.Event{
		ObjectMeta: metav1.ObjectMeta{GenerateName: pod.Name + "."},
		InvolvedObject: corev1.ObjectReference{
			Kind: "Pod", Namespace: pod.Namespace, Name: pod.Name, UID: pod.UID, APIVersion: "v1",
		},
		Reason: reason, Type: kind, Count: 1, Message: message,
		Source:         corev1.EventSource{Component: "kubelet", Host: a.node},
		FirstTimestamp: now, LastTimestamp: now,
	}, metav1.CreateOptions{})
	if err != nil {
		log.Printf("fakenode: event for %s: %v", key(pod), err)
	}
}

// UnreadyAnnotation on a pod (through its template) keeps it from ever
// starting, as an image that cannot be pulled does; its value is the reason.
const UnreadyAnnotation = "fakenode.test/unready"

func (a *agent) stall(ctx context.Context, pod *corev1.Pod, reason string) {
	now := metav1.Now()
	pod.Status.Phase = corev1.PodPending
	pod.Status.Conditions = []corev1.PodCondition{
		{Type: corev1.PodScheduled, Status: corev1.ConditionTrue, LastTransitionTime: now},
		{Type: corev1.ContainersReady, Status: corev1.ConditionFalse, Reason: "ContainersNotReady", LastTransitionTime: now},
		{Type: corev1.PodReady, Status: corev1.ConditionFalse, Reason: "ContainersNotReady", LastTransitionTime: now},
	}
	pod.Status.ContainerStatuses = nil
	for _, c := range pod.Spec.Containers {
		pod.Status.ContainerStatuses = append(pod.Status.ContainerStatuses, corev1.ContainerStatus{
			Name: c.Name, Image: c.Image,
			State: corev1.ContainerState{Waiting: &corev1.ContainerStateWaiting{Reason: reason}},
		})
	}
	if _, err := a.client.CoreV1().Pods(pod.Namespace).UpdateStatus(ctx, pod, metav1.UpdateOptions{}); err != nil {
		log.Printf("fakenode: status of %s: %v", key(pod), err)
	}
	a.event(ctx, pod, "Failed", corev1.EventTypeWarning, fmt.Sprintf("Error: %s", reason))
}

// serveAdmission answers admission reviews on the pod's address, allowing
// every request, with the certificate the webhook's clients trust.
func (a *agent) serveAdmission(pod *corev1.Pod, ip string) {
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		var review map[string]interface{}
		body, _ := io.ReadAll(io.LimitReader(r.Body, 8<<20))
		if err := json.Unmarshal(body, &review); err != nil {
			http.Error(w, "not an admission review", http.StatusBadRequest)
			return
		}
		uid := ""
		if req, ok := review["request"].(map[string]interface{}); ok {
			uid, _ = req["uid"].(string)
		}
		w.Header().Set("Content-Type", "application/json")
		_ = json.NewEncoder(w).Encode(map[string]interface{}{
			"apiVersion": review["apiVersion"], "kind": "AdmissionReview",
			"response": map[string]interface{}{"uid": uid, "allowed": true},
		})
	})
	ports := map[int32]bool{a.admissionPort: true}
	for _, c := range pod.Spec.Containers {
		for _, p := range c.Ports {
			ports[p.ContainerPort] = true
		}
	}
	for port := range ports {
		listener, err := tls.Listen("tcp", net.JoinHostPort(ip, fmt.Sprint(port)),
			&tls.Config{Certificates: []tls.Certificate{*a.admissionCert}})
		if err != nil {
			log.Printf("fakenode: admission endpoint of %s: %v", key(pod), err)
			continue
		}
		server := &http.Server{Handler: mux}
		a.mu.Lock()
		a.servers[key(pod)] = append(a.servers[key(pod)], server)
		a.mu.Unlock()
		go func() { _ = server.Serve(listener) }()
	}
}

// serveKubelet answers GET /containerLogs/<namespace>/<pod>/<container>
// for the API server, which alone holds a certificate of the client
// authority. A followed log stays open until the caller goes away.
func (a *agent) serveKubelet(ctx context.Context, certFile, keyFile, clientCAFile string) error {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return err
	}
	pem, err := os.ReadFile(clientCAFile)
	if err != nil {
		return err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return fmt.Errorf("no certificate in %s", clientCAFile)
	}
	listener, err := tls.Listen("tcp", net.JoinHostPort(a.nodeIP, "10250"), &tls.Config{
		Certificates: []tls.Certificate{cert}, ClientCAs: pool, ClientAuth: tls.RequireAndVerifyClientCert,
	})
	if err != nil {
		return err
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/exec/", a.serveExec)
	mux.HandleFunc("/containerLogs/", func(w http.ResponseWriter, r *http.Request) {
		parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/containerLogs/"), "/")
		if len(parts) != 3 {
			http.Error(w, "expected /containerLogs/<namespace>/<pod>/<container>", http.StatusBadRequest)
			return
		}
		pod, err := a.client.CoreV1().Pods(parts[0]).Get(r.Context(), parts[1], metav1.GetOptions{})
		if err != nil {
			http.Error(w, err.Error(), http.StatusNotFound)
			return
		}
		lines, failure := a.containerLog(pod, parts[2], r.URL.Query().Get("previous") == "true")
		if failure != "" {
			kubeletError(w, http.StatusBadRequest, failure)
			return
		}
		started := pod.CreationTimestamp.Time
		if pod.Status.StartTime != nil {
			started = pod.Status.StartTime.Time
		}
		if n, err := strconv.Atoi(r.URL.Query().Get("tailLines")); err == nil && n >= 0 && n < len(lines) {
			lines = lines[len(lines)-n:]
		}
		w.Header().Set("Content-Type", "text/plain")
		for _, line := range lines {
			if r.URL.Query().Get("timestamps") == "true" {
				line = started.UTC().Format(time.RFC3339Nano) + " " + line
			}
			_, _ = io.WriteString(w, line+"\n")
		}
		if r.URL.Query().Get("follow") == "true" && r.URL.Query().Get("previous") != "true" {
			if f, ok := w.(http.Flusher); ok {
				f.Flush()
			}
			select {
			case <-r.Context().Done():
			case <-ctx.Done():
			}
		}
	})
	server := &http.Server{Handler: mux}
	go func() { _ = server.Serve(listener) }()
	go func() {
		<-ctx.Done()
		_ = server.Close()
	}()
	return nil
}

// kubeletError answers as the kubelet's handlers do (go-restful's
// WriteError): the text alone, no line end, which the API server then
// passes on as its Status message.
func kubeletError(w http.ResponseWriter, code int, text string) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(code)
	_, _ = io.WriteString(w, text)
}

// containerLog: the lines of a container's current or previous run, or the
// kubelet's words for why there are none.
func (a *agent) containerLog(pod *corev1.Pod, container string, previous bool) ([]string, string) {
	var status *corev1.ContainerStatus
	valid := false
	for _, c := range pod.Spec.Containers {
		valid = valid || c.Name == container
	}
	for i := range pod.Status.ContainerStatuses {
		if pod.Status.ContainerStatuses[i].Name == container {
			status = &pod.Status.ContainerStatuses[i]
		}
	}
	if !valid {
		return nil, fmt.Sprintf("container %s is not valid for pod %s", container, pod.Name)
	}
	a.mu.Lock()
	previousLog, hasPrevious := a.previousLogs[key(pod)+"/"+container]
	currentLog, hasCurrent := a.currentLogs[key(pod)+"/"+container]
	a.mu.Unlock()
	if previous {
		if status == nil || status.LastTerminationState.Terminated == nil || !hasPrevious {
			return nil, fmt.Sprintf("previous terminated container %q in pod %q not found", container, pod.Name)
		}
		return previousLog, ""
	}
	if status == nil || (status.State.Waiting != nil && status.LastTerminationState.Terminated == nil) {
		reason := "ContainerCreating"
		if status != nil && status.State.Waiting != nil && status.State.Waiting.Reason != "" {
			reason = status.State.Waiting.Reason
		}
		return nil, fmt.Sprintf("container %q in pod %q is waiting to start: %s", container, pod.Name, reason)
	}
	if hasCurrent {
		return currentLog, ""
	}
	started := pod.CreationTimestamp.Time
	if pod.Status.StartTime != nil {
		started = pod.Status.StartTime.Time
	}
	stamp := started.UTC().Format(time.RFC3339)
	return []string{
		fmt.Sprintf(`{"level":"info","msg":"starting %s","ts":"%s"}`, container, stamp),
		fmt.Sprintf(`{"level":"info","msg":"%s is ready","ts":"%s"}`, container, stamp),
	}, ""
}

func init() {
	log.SetOutput(os.Stderr)
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
}
